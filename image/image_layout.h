// Build constants of the image file and of the protected-mode part, shared by C++ and assembly.
#pragma once

// File layout: the first sector, then the setup sectors, then the protected-mode part.
#define KORVU_SECTOR_SIZE 512
#define KORVU_SETUP_SECTOR_COUNT 27
#define KORVU_PROTECTED_PART_FILE_OFFSET 0x3800

// Lowest output address and the physical address the kernel's p_paddr values count from.
#define KORVU_KERNEL_LINK_BASE 0x1000000

// Entry offsets from the first byte of the protected-mode part.
#define KORVU_ENTRY_32BIT 0x000
#define KORVU_EFI_LOADER_ENTRY_32 0x190
#define KORVU_ENTRY_64BIT 0x200
#define KORVU_EFI_IMAGE_ENTRY 0x210
#define KORVU_EFI_LOADER_RESUME 0x260
#define KORVU_MOVE_IMAGE_UP 0x2a0
#define KORVU_EFI_LOADER_ENTRY_64 0x390

// The extractor's zeroed data area: heap, then stack, then globals.
#define KORVU_STUB_HEAP_SIZE 0x8000
#define KORVU_STUB_STACK_SIZE 0x4000
// Six 4 KiB pages mapping the first 4 GiB with 2 MiB pages.
#define KORVU_IDENTITY_PAGE_TABLES_SIZE 0x6000

// Selectors of every flat descriptor table the image builds.
#define KORVU_SELECTOR_CODE 0x10
#define KORVU_SELECTOR_DATA 0x18
#define KORVU_SELECTOR_TSS 0x20

// Block offsets read by assembly (checked against the records in image/asm_offsets_check.cpp).
#define KORVU_BLOCK_ENTRY_STACK_TOP 0x1e8
#define KORVU_BLOCK_STARTUP_FLAGS 0x211
#define KORVU_BLOCK_PROTECTED_ENTRY_ADDRESS 0x214
#define KORVU_BLOCK_LOAD_ALIGNMENT 0x230
// startup_flags bit 6: the 32-bit entry keeps the loader's segments and interrupt flag.
#define KORVU_STARTUP_FLAG_KEEP_SEGMENTS 0x40

#ifndef __ASSEMBLER__
#include "image/types.h"

constexpr u32 sector_size = KORVU_SECTOR_SIZE;
constexpr u32 setup_sector_count = KORVU_SETUP_SECTOR_COUNT;
constexpr u32 protected_part_file_offset = KORVU_PROTECTED_PART_FILE_OFFSET;
static_assert((setup_sector_count + 1) * sector_size == protected_part_file_offset);

constexpr u64 kernel_link_base = KORVU_KERNEL_LINK_BASE;

constexpr u32 entry_32bit_offset = KORVU_ENTRY_32BIT;
constexpr u32 efi_loader_entry_32_offset = KORVU_EFI_LOADER_ENTRY_32;
constexpr u32 entry_64bit_offset = KORVU_ENTRY_64BIT;
constexpr u32 efi_image_entry_offset = KORVU_EFI_IMAGE_ENTRY;
constexpr u32 efi_loader_resume_offset = KORVU_EFI_LOADER_RESUME;
constexpr u32 move_image_up_offset = KORVU_MOVE_IMAGE_UP;
constexpr u32 efi_loader_entry_64_offset = KORVU_EFI_LOADER_ENTRY_64;
static_assert(efi_loader_entry_64_offset == entry_64bit_offset + efi_loader_entry_32_offset);

constexpr u64 stub_heap_size = KORVU_STUB_HEAP_SIZE;
constexpr u64 stub_stack_size = KORVU_STUB_STACK_SIZE;
constexpr u64 identity_page_tables_size = KORVU_IDENTITY_PAGE_TABLES_SIZE;

constexpr u16 selector_code = KORVU_SELECTOR_CODE;
constexpr u16 selector_data = KORVU_SELECTOR_DATA;
constexpr u16 selector_tss = KORVU_SELECTOR_TSS;

// The u32 that ends the setup's loaded data.
constexpr u32 setup_end_signature = 0x5a5aaa55;
#endif
