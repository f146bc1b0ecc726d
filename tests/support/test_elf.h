// Crafted ELF64 files (and ELF32 ones, for the real-mode setup's link) for the host tests and the benchmark: a
// header, program headers, optional absolute symbols.
#pragma once

#include <elf.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/types.h"

namespace test_elf {

// Turns a description of an ELF file into its bytes. A caller fills an elf_description, with
// load_segment making the PT_LOAD headers, and build or build32 hands it to build_as for the
// record layout of one class. build_as starts from the body, writes the program headers over its
// start, appends symbol, string and section header tables if there are symbols, and writes the ELF
// header last because it records where those tables landed. The description is not checked, so a
// test can also describe a file that a reader must refuse.
struct symbol {
    std::string name;
    u64 value;
};

// The defaults describe a little-endian x86-64 executable. A caller of build32 sets elf_class and
// machine itself, because choosing the record layout does not change them.
struct elf_description {
    u8 elf_class = ELFCLASS64;
    u8 data_encoding = ELFDATA2LSB;
    u16 type = ET_EXEC;
    u16 machine = EM_X86_64;
    u64 entry = 0;
    std::vector<Elf64_Phdr> program_headers;
    std::vector<symbol> symbols;  // written as absolute symbols into .symtab, after the body
    std::vector<u8> body;         // file bytes; the ELF header and program headers go over its start
};

inline Elf64_Phdr load_segment(u64 offset, u64 paddr, u64 filesz, u64 memsz, u64 vaddr) {
    Elf64_Phdr p{};
    p.p_type = PT_LOAD;
    p.p_flags = PF_R | PF_X;
    p.p_offset = offset;
    p.p_vaddr = vaddr;
    p.p_paddr = paddr;
    p.p_filesz = filesz;
    p.p_memsz = memsz;
    p.p_align = 0x1000;
    return p;
}

inline Elf64_Phdr load_segment(u64 offset, u64 paddr, u64 filesz, u64 memsz) {
    return load_segment(offset, paddr, filesz, memsz, paddr);
}

// Overwrites in place where the bytes exist and grows the vector with zeros where they do not, so
// a record can go over the body or past its end.
template <typename T>
void put(std::vector<u8>& bytes, u64 offset, const T& value) {
    if (bytes.size() < offset + sizeof(T)) bytes.resize(offset + sizeof(T));
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// The file in the record layout of one ELF class; the description's program headers are narrowed to it.
template <typename Ehdr, typename Phdr, typename Shdr, typename Sym>
std::vector<u8> build_as(const elf_description& s) {
    std::vector<u8> file = s.body;
    const u64 phoff = sizeof(Ehdr);
    // Two ELF64 program headers need 64 + 2 * 56 = 176 bytes: a shorter body is zero-filled to
    // that size, a longer one keeps its length and loses its first 176 bytes.
    if (file.size() < phoff + s.program_headers.size() * sizeof(Phdr)) {
        file.resize(phoff + s.program_headers.size() * sizeof(Phdr));
    }
    Ehdr h{};
    std::memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = s.elf_class;
    // Changes only the identification byte; put copies the fields below in the host's byte order
    // whatever is set here.
    h.e_ident[EI_DATA] = s.data_encoding;
    h.e_ident[EI_VERSION] = EV_CURRENT;
    h.e_type = s.type;
    h.e_machine = s.machine;
    h.e_version = EV_CURRENT;
    h.e_entry = static_cast<decltype(h.e_entry)>(s.entry);
    h.e_phoff = s.program_headers.empty() ? 0 : phoff;
    h.e_ehsize = sizeof(Ehdr);
    h.e_phentsize = sizeof(Phdr);
    h.e_phnum = static_cast<u16>(s.program_headers.size());
    h.e_shentsize = sizeof(Shdr);
    for (size_t i = 0; i < s.program_headers.size(); ++i) {
        const Elf64_Phdr& wide = s.program_headers[i];
        Phdr p{};
        p.p_type = wide.p_type;
        p.p_flags = wide.p_flags;
        p.p_offset = static_cast<decltype(p.p_offset)>(wide.p_offset);
        p.p_vaddr = static_cast<decltype(p.p_vaddr)>(wide.p_vaddr);
        p.p_paddr = static_cast<decltype(p.p_paddr)>(wide.p_paddr);
        p.p_filesz = static_cast<decltype(p.p_filesz)>(wide.p_filesz);
        p.p_memsz = static_cast<decltype(p.p_memsz)>(wide.p_memsz);
        p.p_align = static_cast<decltype(p.p_align)>(wide.p_align);
        put(file, phoff + i * sizeof(Phdr), p);
    }

    if (!s.symbols.empty()) {
        std::string strtab(1, '\0');
        // Entry 0 is the null symbol and offset 0 of strtab an empty string, so the first real
        // name has st_name 1.
        std::vector<Sym> symtab(1);
        for (const symbol& sym : s.symbols) {
            Sym e{};
            e.st_name = static_cast<u32>(strtab.size());
            e.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_NOTYPE);
            e.st_shndx = SHN_ABS;
            e.st_value = static_cast<decltype(e.st_value)>(sym.value);
            symtab.push_back(e);
            strtab += sym.name;
            strtab += '\0';
        }
        // The length 27 keeps the embedded NULs, at the first of which a plain C string would end.
        // The names start at 1, 1 + 8 = 9 and 9 + 8 = 17, the sh_name values below.
        const std::string shstrtab = std::string("\0.symtab\0.strtab\0.shstrtab\0", 27);
        // Rounds up to a multiple of 8: 177 becomes 184, and 176 stays.
        u64 at = (file.size() + 7) / 8 * 8;
        const u64 symtab_offset = at;
        for (const Sym& e : symtab) {
            put(file, at, e);
            at += sizeof e;
        }
        const u64 strtab_offset = at;
        file.resize(at + strtab.size());
        std::memcpy(file.data() + strtab_offset, strtab.data(), strtab.size());
        at += strtab.size();
        const u64 shstrtab_offset = at;
        file.resize(at + shstrtab.size());
        std::memcpy(file.data() + shstrtab_offset, shstrtab.data(), shstrtab.size());
        at = (at + shstrtab.size() + 7) / 8 * 8;

        Shdr sections[4]{};
        sections[1].sh_name = 1;
        sections[1].sh_type = SHT_SYMTAB;
        sections[1].sh_offset = symtab_offset;
        sections[1].sh_size = symtab.size() * sizeof(Sym);
        sections[1].sh_link = 2;
        // Index of the first symbol that is not local; only the null symbol comes before it.
        sections[1].sh_info = 1;
        sections[1].sh_entsize = sizeof(Sym);
        sections[2].sh_name = 9;
        sections[2].sh_type = SHT_STRTAB;
        sections[2].sh_offset = strtab_offset;
        sections[2].sh_size = strtab.size();
        sections[3].sh_name = 17;
        sections[3].sh_type = SHT_STRTAB;
        sections[3].sh_offset = shstrtab_offset;
        sections[3].sh_size = shstrtab.size();
        h.e_shoff = static_cast<decltype(h.e_shoff)>(at);
        h.e_shnum = 4;
        h.e_shstrndx = 3;
        for (int i = 0; i < 4; ++i) put(file, at + i * sizeof(Shdr), sections[i]);
    }
    // Goes last because the section table's place is known only now; without symbols its fields
    // stay zero.
    put(file, 0, h);
    return file;
}

inline std::vector<u8> build(const elf_description& s) { return build_as<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Sym>(s); }

// An ELF32 file of the description (elf_class and machine as the description gives them).
inline std::vector<u8> build32(const elf_description& s) { return build_as<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Sym>(s); }

}  // namespace test_elf
