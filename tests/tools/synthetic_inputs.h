// Inputs for the builder's tests: pseudo-random data, a small kernel that keeps the layout rules, a
// protected-mode part laid out like the linked one around a given payload, and a real-mode setup laid out
// like the linked one.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image/image_layout.h"
#include "tests/support/test_elf.h"

namespace synthetic {

// Deterministic bytes that deflate cannot shrink.
inline std::vector<u8> pseudo_random_bytes(size_t n, u64 seed) {
    std::vector<u8> bytes(n);
    u64 state = seed * 0x9e3779b97f4a7c15ull + 1;
    for (u8& b : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        b = static_cast<u8>(state >> 24);
    }
    return bytes;
}

inline void fill_random(std::vector<u8>& bytes, u64 offset, u64 n, u64 seed) {
    std::vector<u8> r = pseudo_random_bytes(n, seed);
    if (bytes.size() < offset + n) bytes.resize(offset + n);
    std::copy(r.begin(), r.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Two load segments that move down into place and a note: the entry segment linked at 16 MiB (random
// first half, repetitive second half) and a data segment with a bss tail.
inline test_elf::elf_description sample_kernel_description() {
    test_elf::elf_description s;
    s.entry = kernel_link_base;
    s.program_headers = {
        test_elf::load_segment(0x1000, kernel_link_base, 0x3000, 0x3000),
        test_elf::load_segment(0x5000, kernel_link_base + 0x4000, 0x1000, 0x3000),
    };
    Elf64_Phdr note{};
    note.p_type = PT_NOTE;
    note.p_offset = 0x4000;
    note.p_filesz = 0x10;
    s.program_headers.push_back(note);
    s.body.resize(0x6000);
    fill_random(s.body, 0x1000, 0x1800, 1);
    for (u64 i = 0x2800; i < 0x4000; ++i) s.body[i] = static_cast<u8>(i % 7);
    fill_random(s.body, 0x5000, 0x1000, 2);
    s.symbols = {{"kernel_start", kernel_link_base}};
    return s;
}

inline std::vector<u8> sample_kernel() { return test_elf::build(sample_kernel_description()); }

// The symbols of a synthetic link without the omitted ones and with the changed values.
inline std::vector<test_elf::symbol> chosen_symbols(const std::vector<test_elf::symbol>& all,
                                                    const std::vector<std::string>& omitted,
                                                    const std::vector<test_elf::symbol>& changed) {
    std::vector<test_elf::symbol> chosen;
    for (test_elf::symbol sym : all) {
        if (std::find(omitted.begin(), omitted.end(), sym.name) != omitted.end()) continue;
        for (const test_elf::symbol& c : changed) {
            if (c.name == sym.name) sym.value = c.value;
        }
        chosen.push_back(sym);
    }
    return chosen;
}

struct part_options {
    u64 payload_start = 0x3b4;
    u64 code_bytes = 0x400;
    u64 data_area_gap = 0x30;           // from part_end to stub_data_area
    std::vector<std::string> omitted;   // symbols left out
    std::vector<test_elf::symbol> changed;  // symbols given other values
};

struct part {
    std::vector<u8> elf;
    std::vector<u8> loaded;  // [0, part_end)
    u64 payload_start, payload_end, code_start, move_distance_slot, image_crc, part_end;
    u64 stub_data_area, stub_data_end, identity_page_tables;
};

constexpr u64 part_file_offset = 0x1000;  // where the loaded bytes lie in the ELF file
constexpr u8 head_fill = 0xf4;
constexpr u8 code_fill = 0x90;

inline part make_part(const std::vector<u8>& payload, const part_options& o = {}) {
    part p{};
    p.payload_start = o.payload_start;
    p.payload_end = p.payload_start + payload.size();
    p.code_start = (p.payload_end + 15) / 16 * 16;
    p.move_distance_slot = p.code_start + o.code_bytes;
    p.image_crc = (p.move_distance_slot + 16 + 4 + 15) / 16 * 16 - 4;
    p.part_end = p.image_crc + 4;
    p.stub_data_area = p.part_end + o.data_area_gap;
    p.stub_data_end = p.stub_data_area + stub_heap_size + stub_stack_size + 0x238;
    p.identity_page_tables = (p.stub_data_end + 0xfff) / 0x1000 * 0x1000;

    p.loaded.assign(p.part_end, 0);
    std::fill_n(p.loaded.begin(), p.payload_start, head_fill);
    std::copy(payload.begin(), payload.end(), p.loaded.begin() + static_cast<std::ptrdiff_t>(p.payload_start));
    std::fill_n(p.loaded.begin() + static_cast<std::ptrdiff_t>(p.code_start), o.code_bytes, code_fill);
    for (u64 i = 8; i < 16; ++i) p.loaded[p.move_distance_slot + i] = static_cast<u8>(0xa0 + i);

    test_elf::elf_description s;
    s.entry = 0;
    s.program_headers = {test_elf::load_segment(part_file_offset, 0, p.part_end, p.stub_data_end - 0)};
    s.body.assign(part_file_offset, 0);
    s.body.insert(s.body.end(), p.loaded.begin(), p.loaded.end());
    const std::vector<test_elf::symbol> all = {
        {"entry_32bit", 0},
        {"payload_start", p.payload_start},
        {"payload_end", p.payload_end},
        {"image_move_distance", p.move_distance_slot},
        {"stub_data_area", p.stub_data_area},
        {"stub_data_end", p.stub_data_end},
        {"identity_page_tables", p.identity_page_tables},
        {"image_crc", p.image_crc},
        {"part_end", p.part_end},
    };
    s.symbols = chosen_symbols(all, o.omitted, o.changed);
    p.elf = test_elf::build(s);
    return p;
}

// A real-mode setup linked like setup/setup.ld: the stub at 0 ("MZ" and code bytes up to
// boot_sector_stub_end), the body from setup_entry_offset (code bytes, the zeroed version text slot,
// setup_end_signature), the zeroed data up to data_end. omitted and changed work as for the part.
struct setup_options {
    u64 code_bytes = 0x40;
    u64 version_capacity = 0x40;
    u64 data_end = 0x1000;
    std::vector<std::string> omitted;
    std::vector<test_elf::symbol> changed;
};

struct setup {
    std::vector<u8> elf;
    std::vector<u8> stub_code;  // the bytes after "MZ"
    std::vector<u8> body;       // [setup_entry_offset, end_signature + 4)
    u64 version_text, end_signature, data_end;
};

constexpr u64 setup_file_offset = 0x1000;  // where the stub lies in the ELF file; the body follows at +0x268
constexpr u8 stub_fill = 0xcc;

inline setup make_setup(const setup_options& o = {}) {
    setup u{};
    u.version_text = setup_entry_offset + o.code_bytes;
    u.end_signature = (u.version_text + o.version_capacity + 3) / 4 * 4;
    u.data_end = o.data_end;
    u.stub_code.assign(boot_sector_stub_end - 2, stub_fill);
    u.body.assign(u.end_signature + 4 - setup_entry_offset, 0);
    fill_random(u.body, 0, o.code_bytes, 3);
    const u32 signature = setup_end_signature;
    std::memcpy(u.body.data() + (u.end_signature - setup_entry_offset), &signature, 4);

    test_elf::elf_description s;
    s.elf_class = ELFCLASS32;
    s.machine = EM_386;
    s.entry = setup_entry_offset;
    s.program_headers = {
        test_elf::load_segment(setup_file_offset, 0, boot_sector_stub_end, boot_sector_stub_end),
        test_elf::load_segment(setup_file_offset + setup_entry_offset, setup_entry_offset, u.body.size(),
                               u.data_end - setup_entry_offset),
    };
    s.body.assign(setup_file_offset, 0);
    s.body.push_back('M');
    s.body.push_back('Z');
    s.body.insert(s.body.end(), u.stub_code.begin(), u.stub_code.end());
    s.body.resize(setup_file_offset + setup_entry_offset, 0);
    s.body.insert(s.body.end(), u.body.begin(), u.body.end());
    const std::vector<test_elf::symbol> all = {
        {"boot_sector_stub", 0},
        {"boot_sector_stub_code_end", boot_sector_stub_end},
        {"setup_entry", setup_entry_offset},
        {"setup_version_text", u.version_text},
        {"setup_version_text_end", u.version_text + o.version_capacity},
        {"setup_end_signature", u.end_signature},
        {"setup_data_end", u.data_end},
    };
    s.symbols = chosen_symbols(all, o.omitted, o.changed);
    u.elf = test_elf::build32(s);
    return u;
}

}  // namespace synthetic
