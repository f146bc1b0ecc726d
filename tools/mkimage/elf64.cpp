// ELF reading for the image builder (ELF64 x86-64 files, and the 32-bit i386 link of the real-mode setup):
// every offset and size is checked against the file.
#include "tools/mkimage/elf64.h"

#include <elf.h>

namespace mkimage {

namespace {

// True when [offset, offset + size) lies inside a file of file_size bytes.
bool inside(u64 offset, u64 size, u64 file_size) { return offset <= file_size && size <= file_size - offset; }

// The bounds check comes from read_le, which throws build_error past the end. It copies the bytes
// out, so a record may start at an offset that is not aligned for its type.
template <typename T>
T read_record(const elf_file& file, u64 offset) {
    return read_le<T>(file.bytes, offset);
}

// The record types and identity of one ELF class.
struct elf64_class {
    using Ehdr = Elf64_Ehdr;
    using Phdr = Elf64_Phdr;
    using Shdr = Elf64_Shdr;
    using Sym = Elf64_Sym;
    // Compared with the identification bytes before the header is read in this class's layout.
    static constexpr u8 elf_class = ELFCLASS64;
    static constexpr u16 machine = EM_X86_64;
    static constexpr const char* class_name = "ELF64";
    static constexpr const char* class_width = "64-bit";
    static constexpr const char* machine_name = "x86-64";
};

// The fields of these records are narrower than those of ELF64, so parse_elf and read_symbols
// widen offsets and sizes to u64 before they add or compare them.
struct elf32_class {
    using Ehdr = Elf32_Ehdr;
    using Phdr = Elf32_Phdr;
    using Shdr = Elf32_Shdr;
    using Sym = Elf32_Sym;
    static constexpr u8 elf_class = ELFCLASS32;
    static constexpr u16 machine = EM_386;
    static constexpr const char* class_name = "ELF32";
    static constexpr const char* class_width = "32-bit";
    static constexpr const char* machine_name = "i386";
};

// Appends the defined symbols of every SHT_SYMTAB section to file.symbols, in file order. Other
// section types, the dynamic symbol table included, are skipped.
template <typename E>
void read_symbols(elf_file& file, const typename E::Ehdr& header) {
    using Shdr = typename E::Shdr;
    using Sym = typename E::Sym;
    // A file without section headers is accepted and leaves file.symbols empty; required_symbol
    // then reports whatever name is asked for.
    if (header.e_shoff == 0) return;
    if (header.e_shentsize != sizeof(Shdr)) {
        throw build_error(file.name + ": section headers are " + std::to_string(header.e_shentsize) +
                          " bytes long, not " + std::to_string(sizeof(Shdr)));
    }
    // The first header must be inside the file before the count is known, because the count itself
    // may have to be read from it.
    if (!inside(header.e_shoff, sizeof(Shdr), file.bytes.size())) {
        throw build_error(file.name + ": the section-header table lies outside the file");
    }
    u64 count = header.e_shnum;
    if (count == 0) count = read_record<Shdr>(file, header.e_shoff).sh_size;  // extended numbering
    // The division comes first so that the product cannot wrap: 2^58 headers of 64 bytes would
    // multiply to 0 in 64 bits and pass the range check.
    if (count > file.bytes.size() / sizeof(Shdr) ||
        !inside(header.e_shoff, count * sizeof(Shdr), file.bytes.size())) {
        throw build_error(file.name + ": the section-header table lies outside the file");
    }
    // The index must be below count, which the check above has tied to the file size.
    auto section = [&](u64 index) {
        return read_record<Shdr>(file, header.e_shoff + index * sizeof(Shdr));
    };
    for (u64 i = 0; i < count; ++i) {
        Shdr symtab = section(i);
        if (symtab.sh_type != SHT_SYMTAB) continue;
        // sh_link is checked here because it becomes the index of the string table just below.
        if (symtab.sh_entsize != sizeof(Sym) || symtab.sh_link >= count ||
            !inside(symtab.sh_offset, symtab.sh_size, file.bytes.size())) {
            throw build_error(file.name + ": malformed symbol table in section " + std::to_string(i));
        }
        Shdr strtab = section(symtab.sh_link);
        if (strtab.sh_type != SHT_STRTAB || !inside(strtab.sh_offset, strtab.sh_size, file.bytes.size())) {
            throw build_error(file.name + ": malformed string table of the symbol table");
        }
        const char* strings = reinterpret_cast<const char*>(file.bytes.data() + strtab.sh_offset);
        // Entry 0 of a symbol table is the reserved null symbol. The division drops an incomplete
        // last entry: 50 bytes hold two 24-byte ELF64 symbols, so just entry 1 is read.
        for (u64 k = 1; k < symtab.sh_size / sizeof(Sym); ++k) {
            Sym symbol = read_record<Sym>(file, symtab.sh_offset + k * sizeof(Sym));
            if (symbol.st_shndx == SHN_UNDEF) continue;
            // Keeps the subtraction below from wrapping, and refuses any defined symbol when the
            // string table is empty.
            if (symbol.st_name >= strtab.sh_size) {
                throw build_error(file.name + ": symbol " + std::to_string(k) + " has its name outside the string table");
            }
            // The view ends with the string table, so the search for the terminator cannot run
            // into the bytes that follow it.
            std::string_view rest(strings + symbol.st_name, strtab.sh_size - symbol.st_name);
            size_t end = rest.find('\0');
            if (end == std::string_view::npos) {
                throw build_error(file.name + ": symbol " + std::to_string(k) + " has an unterminated name");
            }
            file.symbols.push_back({std::string(rest.substr(0, end)), symbol.st_value, symbol.st_shndx});
        }
    }
}

// Checks run from the cheapest identification to the tables, each relying on the ones before it.
// Nothing is returned for a file that fails: the first broken rule throws.
template <typename E>
elf_file parse_elf(std::string name, byte_vector bytes) {
    using Ehdr = typename E::Ehdr;
    using Phdr = typename E::Phdr;
    elf_file file{std::move(name), std::move(bytes), 0, 0, 0, 0, {}, {}};
    // Refers to the vector inside file, since the parameter has been moved from.
    const byte_vector& b = file.bytes;
    if (b.empty()) throw build_error(file.name + ": the file is empty (0 bytes), not an ELF file");
    if (b.size() < 4 || b[EI_MAG0] != ELFMAG0 || b[EI_MAG1] != ELFMAG1 || b[EI_MAG2] != ELFMAG2 ||
        b[EI_MAG3] != ELFMAG3) {
        throw build_error(file.name + ": not an ELF file (no 0x7f 'E' 'L' 'F' at its start)");
    }
    // The class first: a 32-bit file may be shorter than a 64-bit header.
    if (b.size() > EI_CLASS && b[EI_CLASS] != E::elf_class) {
        // An unknown class gets the bare article, as in "an ELF file (class 0)".
        const char* width = b[EI_CLASS] == ELFCLASS32 ? "a 32-bit" : b[EI_CLASS] == ELFCLASS64 ? "a 64-bit" : "an";
        throw build_error(file.name + ": " + width + " ELF file (class " + std::to_string(b[EI_CLASS]) + "), where a " +
                          E::class_width + " " + E::class_name + " file is needed");
    }
    // A file of 4 bytes passes the magic test, skips the class test and stops here. From this
    // point on the identification bytes can be indexed freely.
    if (b.size() < sizeof(Ehdr)) throw build_error(file.name + ": file shorter than an " + E::class_name + " header");
    if (b[EI_DATA] != ELFDATA2LSB) throw build_error(file.name + ": not a little-endian ELF file");
    auto header = read_record<Ehdr>(file, 0);
    if (header.e_machine != E::machine) {
        throw build_error(file.name + ": not an " + E::machine_name + " ELF file (machine " + hex(header.e_machine) + ")");
    }
    if (header.e_version != EV_CURRENT || b[EI_VERSION] != EV_CURRENT) {
        throw build_error(file.name + ": unknown ELF version");
    }
    file.type = header.e_type;
    file.entry = header.e_entry;
    file.phoff = header.e_phoff;
    file.phnum = header.e_phnum;
    // With this marker the real count is kept in section header 0, so e_phnum must not be used as
    // a count.
    if (header.e_phnum == PN_XNUM) throw build_error(file.name + ": extended program-header numbering is not supported");
    // Without program headers, e_phentsize and e_phoff are not looked at.
    if (header.e_phnum > 0) {
        if (header.e_phentsize != sizeof(Phdr)) {
            throw build_error(file.name + ": program headers are " + std::to_string(header.e_phentsize) +
                              " bytes long, not " + std::to_string(sizeof(Phdr)));
        }
        if (!inside(header.e_phoff, u64{header.e_phnum} * sizeof(Phdr), b.size())) {
            throw build_error(file.name + ": the program-header table lies outside the file");
        }
    }
    for (u32 i = 0; i < header.e_phnum; ++i) {
        auto p = read_record<Phdr>(file, header.e_phoff + u64{i} * sizeof(Phdr));
        // Filled by field name, since p_flags sits at a different place in the 32-bit and 64-bit
        // records.
        elf_segment s{i, p.p_type, p.p_flags, p.p_offset, p.p_vaddr, p.p_paddr, p.p_filesz, p.p_memsz};
        if (s.type == PT_LOAD) {
            std::string which = file.name + ": segment " + std::to_string(i) + " (p_paddr " + hex(s.paddr) + ")";
            // Without file bytes the offset is never used (ld gives a segment of .bss alone offset 0).
            if (s.filesz > 0 && !inside(s.offset, s.filesz, b.size())) {
                throw build_error(which + ": its file bytes lie outside the file");
            }
            // Memory beyond the file bytes is legal and stands for zeroed data; the reverse would
            // leave file bytes with no room.
            if (s.filesz > s.memsz) throw build_error(which + ": p_filesz is larger than p_memsz");
        }
        // Segments of every type are kept, so the position in the vector equals the program-header
        // index.
        file.segments.push_back(s);
    }
    read_symbols<E>(file, header);
    return file;
}

}  // namespace

elf_file parse_elf64(std::string name, byte_vector bytes) { return parse_elf<elf64_class>(std::move(name), std::move(bytes)); }

elf_file parse_elf32_i386(std::string name, byte_vector bytes) {
    return parse_elf<elf32_class>(std::move(name), std::move(bytes));
}

// Scans all symbols instead of stopping at the first match, to detect conflicts. Two entries at
// 0x100 give 0x100; one at 0x100 and one at 0x200 throw. An absent name gives an empty optional.
std::optional<u64> find_symbol(const elf_file& file, std::string_view name) {
    std::optional<u64> value;
    for (const elf_symbol& symbol : file.symbols) {
        if (symbol.name != name) continue;
        // Tests whether a match was seen, not whether it is nonzero, so a symbol with value 0
        // counts as found.
        if (value && *value != symbol.value) {
            throw build_error(file.name + ": symbol " + std::string(name) + " is defined twice with different values");
        }
        value = symbol.value;
    }
    return value;
}

// For names the caller cannot do without: absence throws here, and conflicting definitions throw
// in find_symbol.
u64 required_symbol(const elf_file& file, std::string_view name) {
    std::optional<u64> value = find_symbol(file, name);
    if (!value) throw build_error(file.name + ": the symbol " + std::string(name) + " is missing");
    return *value;
}

}  // namespace mkimage
