// Loads the real-mode setup from its ELF file, checks the layout the loaders and the setup's entry rely
// on, and fills the version text into its slot.
#include "tools/mkimage/setup_link.h"

#include <elf.h>

#include <algorithm>

#include "image/image_layout.h"

namespace mkimage {

namespace {

// Cuts the linked setup into the stub's code and the setup body, and puts the version text into
// the body. load_setup gathers the symbols in setup_symbols, checks them and the segments, and
// then calls loaded_bytes once for each of the two ranges. The order matters: symbols are checked
// before they serve as sizes or indexes, and stray segments are refused before loaded_bytes, which
// passes over them silently. The text goes into the extracted copy, so the input ELF stays
// unchanged.
struct setup_symbols {
    u64 stub;
    u64 stub_code_end;
    u64 entry;
    u64 version_text;
    u64 version_text_end;
    u64 end_signature;
    u64 data_end;
};

// The loaded bytes of the segment offsets [start, end); every loaded byte must lie in one of the two
// ranges the file gives the setup.
byte_vector loaded_bytes(const elf_file& setup, u64 start, u64 end) {
    byte_vector bytes(end - start, 0);
    for (const elf_segment& s : setup.segments) {
        if (s.type != PT_LOAD || s.filesz == 0) continue;
        // A segment of the other range is simply passed over here; load_setup has already refused
        // those that fit neither.
        if (s.vaddr < start || s.vaddr + s.filesz > end) continue;
        // Positions are rebased to start: with start 0x10, a segment at 0x30 lands at index 0x20.
        std::copy_n(setup.bytes.begin() + static_cast<std::ptrdiff_t>(s.offset), s.filesz,
                    bytes.begin() + static_cast<std::ptrdiff_t>(s.vaddr - start));
    }
    return bytes;
}

}  // namespace

setup_area load_setup(const elf_file& setup, std::string_view version_text) {
    // Puts the ELF file's name before the message. The version text errors further down throw
    // directly, since that text does not come from this file.
    auto refuse = [&](const std::string& what) { throw build_error(setup.name + ": " + what); };
    if (setup.type != ET_EXEC) refuse("not an executable (e_type " + std::to_string(setup.type) + ")");
    setup_symbols s{};
    s.stub = required_symbol(setup, "boot_sector_stub");
    s.stub_code_end = required_symbol(setup, "boot_sector_stub_code_end");
    s.entry = required_symbol(setup, "setup_entry");
    s.version_text = required_symbol(setup, "setup_version_text");
    s.version_text_end = required_symbol(setup, "setup_version_text_end");
    s.end_signature = required_symbol(setup, "setup_end_signature");
    s.data_end = required_symbol(setup, "setup_data_end");

    if (s.stub != 0) refuse("boot_sector_stub is at " + hex(s.stub) + ", not at the file's first byte");
    // An end above the code offset leaves at least one byte after "MZ", so reading stub[0] and
    // stub[1] and cutting off the first two bytes stay in range.
    if (s.stub_code_end <= boot_sector_stub_code_offset || s.stub_code_end > boot_sector_stub_end) {
        refuse("the boot sector stub's code ends at " + hex(s.stub_code_end) + ", not between " +
               hex(boot_sector_stub_code_offset) + " and " + hex(boot_sector_stub_end));
    }
    if (s.entry != setup_entry_offset) {
        refuse("setup_entry is at " + hex(s.entry) + ", not at " + hex(setup_entry_offset) +
               " where the header's jump lands");
    }
    // The body includes the 4-byte signature itself, so this is the first offset behind it.
    const u64 body_end = s.end_signature + 4;
    if (s.end_signature % 4 != 0 || s.end_signature < setup_entry_offset || body_end > setup_loaded_end) {
        refuse("setup_end_signature at " + hex(s.end_signature) + " is not a 4-byte aligned u32 between " +
               hex(setup_entry_offset) + " and the .reloc block at " + hex(setup_loaded_end));
    }
    for (const elf_segment& seg : setup.segments) {
        if (seg.type != PT_LOAD || seg.filesz == 0) continue;
        const u64 end = seg.vaddr + seg.filesz;
        // Ends are exclusive, so a segment may finish exactly at either limit. One that runs from
        // the stub into the body fits neither range and is refused.
        const bool in_stub = seg.vaddr >= s.stub && end <= s.stub_code_end;
        const bool in_body = seg.vaddr >= setup_entry_offset && end <= body_end;
        if (!in_stub && !in_body) {
            refuse("segment " + std::to_string(seg.index) + " loads bytes at " + hex(seg.vaddr) + ".." + hex(end) +
                   ", outside the stub's code and outside " + hex(setup_entry_offset) + ".." + hex(body_end) +
                   " (setup_end_signature must end the loaded data)");
        }
    }

    setup_area area{};
    const byte_vector stub = loaded_bytes(setup, s.stub, s.stub_code_end);
    if (stub[0] != 'M' || stub[1] != 'Z') refuse("the boot sector stub does not begin with \"MZ\"");
    // Leaves out "MZ", since this code is placed behind those two bytes: a stub of 0x40 bytes
    // gives 0x3e bytes of code.
    area.stub_code.assign(stub.begin() + boot_sector_stub_code_offset, stub.end());
    area.bytes = loaded_bytes(setup, setup_entry_offset, body_end);
    // Turns a setup offset into an index into area.bytes. It holds only for offsets from
    // setup_entry_offset upwards, as the unsigned subtraction would wrap below that; the slot's
    // bounds are therefore checked before they are passed in.
    auto local = [&](u64 offset) { return static_cast<std::ptrdiff_t>(offset - setup_entry_offset); };
    if (read_le<u32>(area.bytes, static_cast<u64>(local(s.end_signature))) != setup_end_signature) {
        refuse("the u32 at setup_end_signature is not " + hex(setup_end_signature));
    }

    if (s.version_text < setup_entry_offset || s.version_text_end < s.version_text ||
        s.version_text_end > s.end_signature) {
        refuse("the version text slot " + hex(s.version_text) + ".." + hex(s.version_text_end) +
               " does not lie before setup_end_signature");
    }
    const u64 capacity = s.version_text_end - s.version_text;
    // The copy below writes no terminator, so the NUL after the text is one of these zeros.
    if (!std::all_of(area.bytes.begin() + local(s.version_text), area.bytes.begin() + local(s.version_text_end),
                     [](u8 b) { return b == 0; })) {
        refuse("the version text slot is not zero-filled");
    }
    // An embedded NUL would end the text early for whoever reads it as a NUL-terminated string.
    if (version_text.find('\0') != std::string_view::npos) throw build_error("the version text contains a NUL byte");
    // A 16-byte slot takes at most 15 bytes of text. An empty slot refuses even an empty text,
    // which still needs its NUL.
    if (version_text.size() + 1 > capacity) {
        throw build_error("the version text (" + std::to_string(version_text.size()) + " bytes) does not fit the setup's " +
                          std::to_string(capacity) + "-byte slot with its NUL");
    }
    std::copy(version_text.begin(), version_text.end(), area.bytes.begin() + local(s.version_text));

    // Room for the stack is counted on top of the data, and the sum may just reach the segment's
    // size.
    if (s.data_end < body_end || s.data_end + setup_stack_room > setup_segment_size) {
        refuse("setup_data_end " + hex(s.data_end) + " does not lie between the end of the loaded data and " +
               hex(setup_segment_size - setup_stack_room) + " (the stack needs " + hex(setup_stack_room) +
               " bytes below 64 KiB)");
    }
    area.version_text_offset = static_cast<u32>(s.version_text);
    area.end_signature_offset = static_cast<u32>(s.end_signature);
    // The check above keeps this offset below 64 KiB by the stack's room, so narrowing it to 16
    // bits loses nothing.
    area.heap_end = static_cast<u16>(s.data_end);
    return area;
}

}  // namespace mkimage
