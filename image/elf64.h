// The ELF64 records of the kernel payload that the extractor reads (System V ABI, ELF-64 object file format).
#pragma once

#include "image/types.h"

// The ELF64 file header; 64 bytes.
struct [[gnu::packed]] elf64_file_header {
    u32 magic;
    u8 ident_rest[12];
    u16 e_type;
    u16 e_machine;
    u32 e_version;
    u64 e_entry;
    u64 e_phoff;
    u64 e_shoff;
    u32 e_flags;
    u16 e_ehsize;
    u16 e_phentsize;
    u16 e_phnum;
    u16 e_shentsize;
    u16 e_shnum;
    u16 e_shstrndx;
};
KORVU_FIELD_AT(elf64_file_header, e_phoff, 0x20);
KORVU_FIELD_AT(elf64_file_header, e_phnum, 0x38);
static_assert(sizeof(elf64_file_header) == 64);

// One ELF64 program header; 56 bytes.
struct [[gnu::packed]] elf64_program_header {
    u32 p_type;
    u32 p_flags;
    u64 p_offset;
    u64 p_vaddr;
    u64 p_paddr;
    u64 p_filesz;
    u64 p_memsz;
    u64 p_align;
};
KORVU_FIELD_AT(elf64_program_header, p_offset, 0x08);
KORVU_FIELD_AT(elf64_program_header, p_paddr, 0x18);
KORVU_FIELD_AT(elf64_program_header, p_filesz, 0x20);
static_assert(sizeof(elf64_program_header) == 56);

constexpr u32 elf_magic = 0x464c457f;  // 0x7f 'E' 'L' 'F', read as a little-endian u32
constexpr u32 elf_segment_load = 1;    // PT_LOAD
