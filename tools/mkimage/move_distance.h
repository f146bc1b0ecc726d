// image_move_distance and memory_needed for a payload: how far above the output address the part must
// be copied so that inflating in place and laying out the kernel overwrite nothing still needed.
#pragma once

#include "tools/mkimage/byte_io.h"

namespace mkimage {

// How the output of inflating a member runs ahead of its input.
struct inflation_profile {
    u64 deflate_offset;   // payload byte at which the deflate data begin
    u64 deflate_bytes;    // length of the deflate stream
    u64 inflated_bytes;
    // Largest (total output after a step) - (deflate bytes consumed before it) over the steps; the output
    // reaches at most this far beyond the first deflate byte not yet read.
    s64 largest_lead;
};

// Inflates the member with input given in steps of step_bytes into one contiguous buffer.
inflation_profile measure_inflation(byte_view member, u64 step_bytes = 1);

// The layout of the moved copy that the distance depends on (offsets in the part).
struct move_inputs {
    u64 payload_start;
    u64 payload_end;
    u64 output_end;  // end of the whole output: the inflated size or a segment copy's end, whichever is larger
};

struct move_distance {
    u64 distance;            // image_move_distance, a multiple of 4 KiB
    s64 in_place_margin;     // smallest distance from the output's end to the first unread payload byte
    s64 code_margin;         // distance from the output's end to the end of the copy's payload
};

constexpr u64 move_distance_granule = 0x1000;
constexpr u64 code_alignment_after_payload = 16;

// The smallest distance, rounded up to 4 KiB, at which (1) the output written from the output address
// upwards never reaches a payload byte of the copy (at output + distance + payload_start + j) that is
// not read yet, and (2) the whole output ends at or below the end of the copy's payload (at output +
// distance + payload_end): the extractor lays the segments out only there, below the copy's code.
move_distance compute_move_distance(const inflation_profile& profile, const move_inputs& layout);

// Bytes from the output address that the kernel's memory image and the moved copy up to the end of its
// page tables take, rounded up to 4 KiB.
u64 compute_memory_needed(u64 distance, u64 identity_page_tables, u64 kernel_memory_end);

}  // namespace mkimage
