// load_elf_segments: the program-header walk that moves each load segment of the kernel into place.
#include "extractor/elf_segments.h"

#include "runtime/bytes.h"
#include "extractor/console.h"
#include "extractor/heap.h"
#include "platform/physical_memory.h"
#include "image/elf64.h"
#include "image/image_layout.h"

namespace {

constexpr const char* layout_refused = "Kernel ELF segments overlap or leave the output buffer";

// A byte range [start, end) as offsets from the output address.
struct byte_range {
    u64 start;
    u64 end;
};

bool overlap(const byte_range& a, const byte_range& b) { return a.start < b.end && b.start < a.end; }

// True when n bytes from offset lie within limit bytes (the sum is checked without wrapping).
bool within(u64 offset, u64 n, u64 limit) { return offset <= limit && n <= limit - offset; }

// The segment's destination and source inside a buffer of limit bytes; false when either leaves it
// (sums are checked without wrapping) or when p_paddr lies below kernel_link_base.
bool segment_ranges(const elf64_program_header& p, u64 limit, byte_range& destination, byte_range& source) {
    if (p.p_paddr < kernel_link_base) return false;
    const u64 to = p.p_paddr - kernel_link_base;
    const u64 from = p.p_offset;
    const u64 n = p.p_filesz;
    if (n == 0) {
        destination = source = {0, 0};
        return true;
    }
    if (!within(to, n, limit) || !within(from, n, limit)) return false;
    destination = {to, to + n};
    source = {from, from + n};
    return true;
}

// The forward copies in table order lay every segment out intact only when each destination stays in
// the buffer, lies at or below its own overlapping source, and covers no later segment's source.
bool layout_is_sound(const elf64_program_header* phdrs, u32 count, u64 limit) {
    for (u32 i = 0; i < count; ++i) {
        if (phdrs[i].p_type != elf_segment_load) continue;
        byte_range destination, source;
        if (!segment_ranges(phdrs[i], limit, destination, source)) return false;
        if (destination.start > source.start && overlap(destination, source)) return false;
        for (u32 j = i + 1; j < count; ++j) {
            if (phdrs[j].p_type != elf_segment_load) continue;
            byte_range later_destination, later_source;
            if (!segment_ranges(phdrs[j], limit, later_destination, later_source)) return false;
            if (overlap(destination, later_source)) return false;
        }
    }
    return true;
}

}  // namespace

void load_elf_segments(u64 output, u64 inflated_bytes, u64 buffer_end) {
    // The first segment's destination covers the header and the program-header table, so both are
    // copied out before any segment moves.
    elf64_file_header header;
    copy_bytes(&header, physical_bytes(output), sizeof header);
    if (header.magic != elf_magic) halt_with_message("Kernel is not a valid ELF file");

    console_put_string("Parsing ELF... ");

    const u64 table_bytes = u64(header.e_phnum) * sizeof(elf64_program_header);
    auto* phdrs = static_cast<elf64_program_header*>(stub_alloc(table_bytes));
    if (phdrs == nullptr) halt_with_message("Failed to allocate space for phdrs");
    // The table is read only from bytes that the payload inflated to; an empty table reads nothing.
    if (table_bytes != 0 && !within(header.e_phoff, table_bytes, inflated_bytes))
        halt_with_message(layout_refused);
    copy_bytes(phdrs, physical_bytes(output + header.e_phoff), table_bytes);

    const u64 limit = buffer_end > output ? buffer_end - output : 0;
    if (!layout_is_sound(phdrs, header.e_phnum, limit))
        halt_with_message(layout_refused);

    for (u32 i = 0; i < header.e_phnum; ++i) {
        const elf64_program_header& p = phdrs[i];
        if (p.p_type != elf_segment_load) continue;
        copy_bytes(physical_bytes(output + p.p_paddr - kernel_link_base), physical_bytes(output + p.p_offset),
                   p.p_filesz);
    }

    stub_free(phdrs);
}
