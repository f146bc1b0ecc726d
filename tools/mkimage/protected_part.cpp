// Loads the protected-mode part from its ELF file and checks the layout the image and the extractor
// rely on.
#include "tools/mkimage/protected_part.h"

#include <elf.h>

#include <algorithm>

#include "image/image_layout.h"

namespace mkimage {

// Turns the linked part into one flat run of bytes, after checking the layout its symbols
// describe. The checks build on each other: part_end fixes image_crc, image_crc bounds the payload
// and the patch slot, and the data area and page tables follow behind. Only then are the load
// segments copied, each to its p_vaddr, which serves directly as an index into the result. The
// first broken rule throws build_error through refuse.
protected_part load_protected_part(const elf_file& part) {
    if (part.type != ET_EXEC && part.type != ET_DYN) {
        throw build_error(part.name + ": not an executable (e_type " + std::to_string(part.type) + ")");
    }
    part_symbols s{};
    s.payload_start = required_symbol(part, "payload_start");
    s.payload_end = required_symbol(part, "payload_end");
    s.image_move_distance = required_symbol(part, "image_move_distance");
    s.stub_data_area = required_symbol(part, "stub_data_area");
    s.stub_data_end = required_symbol(part, "stub_data_end");
    s.identity_page_tables = required_symbol(part, "identity_page_tables");
    s.image_crc = required_symbol(part, "image_crc");
    s.part_end = required_symbol(part, "part_end");

    auto refuse = [&](const std::string& what) { throw build_error(part.name + ": " + what); };
    if (s.part_end % 16 != 0) refuse("part_end " + hex(s.part_end) + " is not a multiple of 16");
    if (s.part_end > 0xffffffffull) refuse("the part is larger than 4 GiB");
    if (s.image_crc != s.part_end - 4) {
        refuse("image_crc " + hex(s.image_crc) + " is not the last 4 bytes before part_end " + hex(s.part_end));
    }
    // The payload may not be empty, but it may run right up to image_crc.
    if (s.payload_start >= s.payload_end || s.payload_end > s.image_crc) {
        refuse("the payload [" + hex(s.payload_start) + ", " + hex(s.payload_end) + ") does not lie inside the loaded bytes");
    }
    const u64 slot = s.image_move_distance;
    // The first test keeps the subtraction from wrapping. The last is an overlap test: with a
    // payload at [0x100, 0x200), a slot at 0xf8 ends at 0x100 and passes, while one at 0xf9 is
    // refused.
    if (slot > s.image_crc || s.image_crc - slot < 8 || (slot < s.payload_end && slot + 8 > s.payload_start)) {
        refuse("image_move_distance " + hex(slot) + " is not an 8-byte slot in the loaded bytes outside the payload");
    }
    if (s.stub_data_area < s.part_end || s.stub_data_end < s.stub_data_area ||
        s.stub_data_end - s.stub_data_area < stub_heap_size + stub_stack_size) {
        refuse("stub_data_area [" + hex(s.stub_data_area) + ", " + hex(s.stub_data_end) +
               ") does not follow the loaded bytes or cannot hold the heap and the stack");
    }
    // A stub_data_end of 0x8010 calls for tables at 0x9000; one of exactly 0x9000 calls for 0x9000
    // too.
    if (s.identity_page_tables != align_up(s.stub_data_end, 0x1000)) {
        refuse("identity_page_tables " + hex(s.identity_page_tables) +
               " is not the first 4 KiB boundary at or after stub_data_end " + hex(s.stub_data_end));
    }

    protected_part result{byte_vector(s.part_end, 0), s};
    bool loaded_any = false;
    for (const elf_segment& segment : part.segments) {
        if (segment.type != PT_LOAD) continue;
        loaded_any = true;
        // Segments without file bytes may lie beyond part_end, as zeroed data does. They still
        // count as loaded for the check after the loop.
        if (segment.filesz == 0) continue;
        // Compares by subtraction because p_vaddr + p_filesz could overflow; the first test makes
        // sure the difference does not wrap.
        if (segment.vaddr > s.part_end || segment.filesz > s.part_end - segment.vaddr) {
            refuse("segment " + std::to_string(segment.index) + " (p_vaddr " + hex(segment.vaddr) +
                   ") has file bytes beyond part_end " + hex(s.part_end));
        }
        std::copy_n(part.bytes.begin() + static_cast<std::ptrdiff_t>(segment.offset), segment.filesz,
                    result.bytes.begin() + static_cast<std::ptrdiff_t>(segment.vaddr));
    }
    if (!loaded_any) refuse("no load segment");
    return result;
}

}  // namespace mkimage
