// Measures in-place inflation of the payload with zlib and derives the move distance from it.
#include "tools/mkimage/move_distance.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "image/image_layout.h"
#include "tools/mkimage/gzip_member.h"

namespace mkimage {

// Derives the part's move distance from a trial inflation. measure_inflation feeds the deflate
// data to zlib in small steps and records how far the output runs ahead of the input.
// compute_move_distance combines that lead with the part's offsets, and compute_memory_needed
// takes the resulting distance to find the total space.
inflation_profile measure_inflation(byte_view member, u64 step_bytes) {
    if (step_bytes == 0 || step_bytes > std::numeric_limits<uInt>::max()) throw build_error("bad inflation step");
    const u64 start = gzip_deflate_offset(member);
    // Negative window bits select raw deflate data, so the input has to begin behind the gzip
    // header, at start.
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) throw build_error("zlib: inflateInit2 failed");
    byte_vector output(inflated_size_estimate(member));
    s64 largest_lead = std::numeric_limits<s64>::min();
    int result = Z_OK;
    while (result == Z_OK) {
        const u64 consumed_before = stream.total_in;
        if (stream.total_out == output.size()) output.resize(output.size() * 2);
        // Both pointers are rebuilt from the running totals in each round, because resize may have
        // moved the buffer.
        stream.next_in = const_cast<Bytef*>(member.data() + start + consumed_before);
        stream.avail_in = static_cast<uInt>(std::min<u64>(step_bytes, member.size() - start - consumed_before));
        stream.next_out = output.data() + stream.total_out;
        stream.avail_out = static_cast<uInt>(std::min<u64>(output.size() - stream.total_out, std::numeric_limits<uInt>::max()));
        result = inflate(&stream, Z_NO_FLUSH);
        // Input of the current step counts as unread. With 10 bytes consumed before it and 300
        // bytes of output after it, the lead is 290.
        largest_lead = std::max(largest_lead, static_cast<s64>(stream.total_out) - static_cast<s64>(consumed_before));
        if (result == Z_BUF_ERROR && stream.avail_in == 0 && stream.avail_out > 0 &&
            start + stream.total_in < member.size()) {
            result = Z_OK;  // no progress possible with this step's bytes alone: give the next step
        }
    }
    const inflation_profile profile{start, stream.total_in, stream.total_out, largest_lead};
    // Comes before the result check so that the throw does not leave zlib's state allocated.
    inflateEnd(&stream);
    if (result != Z_STREAM_END) throw build_error("the payload's deflate data are damaged or cut short");
    return profile;
}

move_distance compute_move_distance(const inflation_profile& profile, const move_inputs& layout) {
    // Every figure below is far smaller for any image that can be built (the kernel's checks keep its
    // memory image below 4 GiB); the bound keeps the signed arithmetic from overflowing for any input.
    constexpr u64 bound = u64{1} << 48;
    if (layout.payload_start > bound || layout.payload_end > bound || layout.output_end > bound ||
        profile.deflate_offset > bound || profile.largest_lead > static_cast<s64>(bound)) {
        throw build_error("the layout's figures exceed " + hex(bound) + " bytes: no image holds such a kernel");
    }
    // (1) output after a step <= distance + payload_start + deflate_offset + bytes consumed before it.
    const s64 for_in_place =
        profile.largest_lead - static_cast<s64>(layout.payload_start) - static_cast<s64>(profile.deflate_offset);
    // (2) output_end <= distance + payload_end, which lies at most 15 zero bytes below the code.
    const s64 for_code = static_cast<s64>(layout.output_end) - static_cast<s64>(layout.payload_end);
    const s64 needed = std::max<s64>({for_in_place, for_code, 0});
    const u64 distance = align_up(static_cast<u64>(needed), move_distance_granule);
    const s64 d = static_cast<s64>(distance);
    return {distance, d - for_in_place, d - for_code};
}

// The tables' offset counts from the part's start, so adding the distance gives their place above
// the output address.
u64 compute_memory_needed(u64 distance, u64 identity_page_tables, u64 kernel_memory_end) {
    const u64 tables_end = distance + identity_page_tables + identity_page_tables_size;
    return align_up(std::max(kernel_memory_end, tables_end), move_distance_granule);
}

}  // namespace mkimage
