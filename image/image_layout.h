// Build constants of the image file and of the protected-mode part. Assembly, linker scripts and the
// Python tests get them from the header that tools/constants generates from this file.
#pragma once

#include "image/types.h"

// File layout: the first sector, then the setup sectors, then the protected-mode part.
constexpr u32 sector_size = 512;
constexpr u32 setup_sector_count = 27;
constexpr u32 protected_part_file_offset = 0x3800;
static_assert((setup_sector_count + 1) * sector_size == protected_part_file_offset);

// Lowest output address, and the physical address the kernel's p_paddr values count from.
constexpr u64 kernel_link_base = 0x1000000;

// Entry offsets from the first byte of the protected-mode part.
constexpr u32 entry_32bit_offset = 0x000;
constexpr u32 efi_loader_entry_32_offset = 0x190;
constexpr u32 entry_64bit_offset = 0x200;
constexpr u32 efi_image_entry_offset = 0x210;
constexpr u32 efi_loader_resume_offset = 0x260;
constexpr u32 move_image_up_offset = 0x2a0;
constexpr u32 efi_loader_entry_64_offset = 0x390;
// The entry code ends where the payload begins.
constexpr u32 entry_code_end_offset = 0x3b4;
static_assert(efi_loader_entry_64_offset == entry_64bit_offset + efi_loader_entry_32_offset);

// The extractor's zeroed data area: heap, then stack, then globals.
constexpr u64 stub_heap_size = 0x8000;
constexpr u64 stub_stack_size = 0x4000;

// Six 4 KiB pages mapping the first 4 GiB with 2 MiB pages: level 4, level 3, four level-2 pages.
constexpr u32 page_size = 0x1000;
constexpr u32 identity_page_table_pages = 6;
constexpr u64 identity_page_tables_size = identity_page_table_pages * page_size;
constexpr u32 identity_level2_entries = 2048;
constexpr u64 large_page_size = 0x200000;
constexpr u32 page_table_link_flags = 0x7;     // present, writable, user
constexpr u32 large_page_entry_flags = 0x183;  // present, writable, 2 MiB page, global
static_assert(identity_level2_entries * large_page_size == u64(4) << 30);

// Selectors of every flat descriptor table the image builds.
constexpr u16 selector_code = 0x10;
constexpr u16 selector_data = 0x18;
constexpr u16 selector_tss = 0x20;

// The u32 that ends the setup's loaded data.
constexpr u32 setup_end_signature = 0x5a5aaa55;

// The setup segment: the first protected_part_file_offset bytes of the file as a BIOS loader places them,
// at the same offsets. The boot sector stub's code takes 0x02 up to boot_sector_stub_end (after "MZ"),
// its message lies at boot_sector_message_offset; the header's jump at 0x200 lands on setup_entry_offset.
constexpr u32 boot_sector_stub_end = 0x2f;
constexpr u32 boot_sector_message_offset = 0x40;
constexpr u32 setup_entry_offset = 0x268;
// The base-relocation block fills the setup sectors' last 32 bytes; the setup's loaded data ends before it.
constexpr u32 reloc_block_size = 0x20;
constexpr u32 setup_loaded_end = protected_part_file_offset - reloc_block_size;
// Everything the setup uses lies in one real-mode segment. Without the loader's stack, the setup's stack
// takes setup_stack_room bytes above the end of its data or heap; the heap ends that far below the stack.
constexpr u32 setup_segment_size = 0x10000;
constexpr u32 setup_stack_room = 0x200;
// The setup reserves this many bytes, its NUL included, for the build's version text.
constexpr u32 setup_version_text_capacity = 256;
