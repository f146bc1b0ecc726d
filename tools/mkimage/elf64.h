// Reading of ELF64 little-endian x86-64 files (and of the real-mode setup's ELF32 i386 link): header,
// program headers and the symbol table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/mkimage/byte_io.h"

namespace mkimage {

struct elf_segment {
    u32 index;  // position in the program-header table
    u32 type;
    u32 flags;
    u64 offset;
    u64 vaddr;
    u64 paddr;
    u64 filesz;
    u64 memsz;
};

struct elf_symbol {
    std::string name;
    u64 value;
    u16 section;  // st_shndx
};

struct elf_file {
    std::string name;  // used in messages
    byte_vector bytes;
    u16 type;
    u64 entry;
    u64 phoff;
    u16 phnum;
    std::vector<elf_segment> segments;  // every program header, in table order
    std::vector<elf_symbol> symbols;    // the defined symbols of .symtab (none when there is none)
};

// Checks the file is an ELF64 little-endian x86-64 file whose headers, load segments and symbol table
// lie inside it, and reads them. Throws build_error naming the file otherwise.
elf_file parse_elf64(std::string name, byte_vector bytes);
// The same for an ELF32 little-endian i386 file (fields widened to the same record).
elf_file parse_elf32_i386(std::string name, byte_vector bytes);

// The value of the defined symbol called name. Throws when several definitions disagree.
std::optional<u64> find_symbol(const elf_file& file, std::string_view name);
// The same, throwing "FILE: the symbol NAME is missing" when there is none.
u64 required_symbol(const elf_file& file, std::string_view name);

}  // namespace mkimage
