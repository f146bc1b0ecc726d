// gzip member writing and checking over zlib's raw deflate and inflate.
#include "tools/mkimage/gzip_member.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace mkimage {

namespace {

// Negative window bits make zlib handle a bare deflate stream with a 32 KiB window. zlib then
// neither writes nor checks a gzip header or trailer, which is why the functions below do both
// themselves.
constexpr int raw_deflate_window_bits = -15;
constexpr int best_compression = 9;
constexpr int default_memory_level = 8;

}  // namespace

byte_vector make_gzip_member(byte_view data) {
    // zlib's avail_in is a 32-bit count, and the whole input is handed over in one call.
    if (data.size() > std::numeric_limits<u32>::max()) throw build_error("the kernel is larger than 4 GiB");
    z_stream stream{};
    if (deflateInit2(&stream, best_compression, Z_DEFLATED, raw_deflate_window_bits, default_memory_level,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        throw build_error("zlib: deflateInit2 failed");
    }
    const u64 header = sizeof gzip_member_header;
    // deflateBound depends on the parameters set by deflateInit2, so it is called after it. The
    // room it reserves lets a single deflate call with Z_FINISH complete.
    byte_vector member(header + deflateBound(&stream, static_cast<uLong>(data.size())) + gzip_trailer_bytes);
    std::copy(std::begin(gzip_member_header), std::end(gzip_member_header), member.begin());
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = member.data() + header;
    stream.avail_out = static_cast<uInt>(member.size() - header - gzip_trailer_bytes);
    int result = deflate(&stream, Z_FINISH);
    const u64 deflate_bytes = stream.total_out;
    deflateEnd(&stream);
    // Tested after deflateEnd so that zlib's state is released on the failing path too.
    if (result != Z_STREAM_END) throw build_error("zlib: deflate did not finish (" + std::to_string(result) + ")");
    member.resize(header + deflate_bytes + gzip_trailer_bytes);
    // This is the standard CRC-32 with its final inversion, not the uninverted register that
    // closes the image file.
    const u32 crc = static_cast<u32>(crc32_z(0, data.data(), data.size()));
    write_le<u32>(member, header + deflate_bytes, crc);
    write_le<u32>(member, header + deflate_bytes + 4, static_cast<u32>(data.size()));
    return member;
}

u64 gzip_deflate_offset(byte_view member) {
    const u64 header = sizeof gzip_member_header;
    if (member.size() < header + gzip_trailer_bytes || member[0] != gzip_id1 || member[1] != gzip_id2) {
        throw build_error("the payload is not a gzip member");
    }
    if (member[2] != 8) throw build_error("the payload's compression method is not deflate");
    if ((member[3] & ~gzip_flag_name) != 0) {
        throw build_error("the payload's gzip flags " + hex(member[3]) +
                          " use fields other than a file name, which the extractor would inflate as data");
    }
    u64 offset = header;
    if (member[3] & gzip_flag_name) {
        while (offset < member.size() && member[offset] != 0) ++offset;
        // A name whose NUL is the member's last byte passes here and yields an offset equal to the
        // size; inflate_gzip_member then fails for want of input.
        if (offset == member.size()) throw build_error("the payload's file name is not terminated");
        ++offset;
    }
    return offset;
}

u64 inflated_size_estimate(byte_view member) {
    constexpr u64 largest_deflate_ratio = 1032;  // 258 bytes from a 2-bit match code
    const u64 isize = member.size() >= 4 ? read_le<u32>(member, member.size() - 4) : 0;
    // A 100-byte member claiming 4000000000 bytes gets 100 * 1032 = 103200. The floor of 1024
    // keeps the buffer from being empty, which doubling could never enlarge.
    return std::max<u64>(std::min(isize, member.size() * largest_deflate_ratio), 1024);
}

inflated_member inflate_gzip_member(byte_view member) {
    const u64 start = gzip_deflate_offset(member);
    if (member.size() - start > std::numeric_limits<u32>::max()) throw build_error("the payload is larger than 4 GiB");
    const u32 isize = read_le<u32>(member, member.size() - 4);
    z_stream stream{};
    if (inflateInit2(&stream, raw_deflate_window_bits) != Z_OK) throw build_error("zlib: inflateInit2 failed");
    byte_vector data(inflated_size_estimate(member));
    stream.next_in = const_cast<Bytef*>(member.data() + start);
    stream.avail_in = static_cast<uInt>(member.size() - start);
    int result = Z_OK;
    // ISIZE may understate the data, so the buffer doubles whenever it is full. next_out is set
    // again on each pass because resize may move the buffer. Input that is cut short ends the loop
    // with an error code instead of Z_STREAM_END.
    while (result == Z_OK) {
        if (stream.total_out == data.size()) data.resize(data.size() * 2);
        stream.next_out = data.data() + stream.total_out;
        stream.avail_out = static_cast<uInt>(std::min<u64>(data.size() - stream.total_out, std::numeric_limits<uInt>::max()));
        result = inflate(&stream, Z_NO_FLUSH);
    }
    const u64 produced = stream.total_out;
    const u64 consumed = stream.total_in;
    inflateEnd(&stream);
    if (result != Z_STREAM_END) throw build_error("the payload's deflate data are damaged or cut short");
    data.resize(produced);
    // inflate stops by itself at the end of the stream, so the trailer could be included in
    // avail_in. Exactly eight bytes left over also proves that isize, read from the member's last
    // four bytes, came from this trailer.
    if (member.size() - start - consumed != gzip_trailer_bytes) {
        throw build_error("the payload holds " + std::to_string(member.size() - start - consumed) +
                          " bytes after its deflate stream instead of the 8-byte trailer alone");
    }
    const u32 crc = static_cast<u32>(crc32_z(0, data.data(), data.size()));
    // ISIZE holds the length modulo 2^32, hence the cast before comparing.
    if (read_le<u32>(member, start + consumed) != crc || isize != static_cast<u32>(data.size())) {
        throw build_error("the payload's CRC-32 or ISIZE does not match its data");
    }
    return {std::move(data), start, consumed};
}

}  // namespace mkimage
