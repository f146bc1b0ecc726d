// Writes a synthetic kernel ELF for the image checks: load segments linked from 16 MiB that move 2 MiB
// down into place (the first onto a range overlapping its own source), a bss tail, a note, symbols.
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/tools/synthetic_inputs.h"

namespace {

constexpr u64 virtual_base = 0xffffffff81000000;

// Text-like bytes: repetitive words with a counter, which deflate shrinks by a few times.
void fill_text(std::vector<u8>& body, u64 offset, u64 n) {
    u64 line = 0;
    for (u64 at = offset; at < offset + n;) {
        char text[48];
        const int len = std::snprintf(text, sizeof text, "insn %08llx mov add cmp jne\n", static_cast<unsigned long long>(line++ * 0x11));
        for (int i = 0; i < len && at < offset + n; ++i) body[at++] = static_cast<u8>(text[i]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.elf\n", argv[0]);
        return 2;
    }
    test_elf::elf_description s;
    s.entry = kernel_link_base;
    s.program_headers = {
        test_elf::load_segment(0x200000, kernel_link_base, 0x280000, 0x280000, virtual_base),
        test_elf::load_segment(0x600000, kernel_link_base + 0x400000, 0x40000, 0x40000, virtual_base + 0x400000),
        test_elf::load_segment(0x800000, kernel_link_base + 0x600000, 0x20000, 0x300000, virtual_base + 0x600000),
    };
    Elf64_Phdr note{};
    note.p_type = PT_NOTE;
    note.p_offset = 0x1000;
    note.p_filesz = 0x24;
    s.program_headers.push_back(note);
    s.body.assign(0x820000, 0);
    // The entry segment starts with code bytes at its first byte: the kernel is entered there.
    fill_text(s.body, 0x200000, 0x280000);
    synthetic::fill_random(s.body, 0x240000, 0x30000, 11);
    synthetic::fill_random(s.body, 0x600000, 0x40000, 12);
    fill_text(s.body, 0x800000, 0x20000);
    for (u64 i = 0; i < 0x24; ++i) s.body[0x1000 + i] = static_cast<u8>(i + 1);
    s.symbols = {{"kernel_entry", virtual_base}, {"kernel_data", virtual_base + 0x400000}};

    const std::vector<u8> file = test_elf::build(s);
    std::ofstream out(argv[1], std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return out ? 0 : 1;
}
