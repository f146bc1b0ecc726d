// Payloads for the host tests and the benchmark: raw deflate data and gzip members built with the host zlib.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/types.h"

namespace test_payload {

// Member header flags (FLG).
constexpr u8 flag_text = 0x01;
constexpr u8 flag_header_crc = 0x02;
constexpr u8 flag_extra = 0x04;
constexpr u8 flag_name = 0x08;

inline void put_le32(std::vector<u8>& v, u32 value) {
    for (int i = 0; i < 4; ++i) v.push_back(u8(value >> (8 * i)));
}

inline void put_le64(std::vector<u8>& v, u64 value) {
    for (int i = 0; i < 8; ++i) v.push_back(u8(value >> (8 * i)));
}

// zlib failing on valid input leaves nothing to test: stop the program.
[[noreturn]] inline void zlib_failed(const char* what) {
    std::fprintf(stderr, "payload builder: %s failed\n", what);
    std::abort();
}

// Raw deflate data (no zlib or gzip wrapper) at the best compression, as the image builder makes it.
inline std::vector<u8> deflate_raw(const std::vector<u8>& data) {
    z_stream s{};
    if (deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) zlib_failed("deflateInit2");
    std::vector<u8> out(deflateBound(&s, data.size()));
    s.next_in = const_cast<u8*>(data.data());
    s.avail_in = uInt(data.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) zlib_failed("deflate");
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// The fixed 10-byte member header: ID1 ID2 CM FLG MTIME XFL OS, with XFL 2 (best compression) and OS 3.
inline std::vector<u8> gzip_header(u8 flags = 0, u32 mtime = 0) {
    std::vector<u8> header = {0x1f, 0x8b, 8, flags};
    put_le32(header, mtime);
    header.push_back(2);
    header.push_back(3);
    return header;
}

struct member_options {
    u8 flags = 0;      // FLG; with flag_name the name follows the header, NUL-terminated
    std::string name;  // FNAME
    u32 mtime = 0;     // MTIME
};

// One gzip member: header, optional file name, raw deflate data, CRC-32 and ISIZE trailer.
inline std::vector<u8> gzip_member(const std::vector<u8>& data, const member_options& options = {}) {
    std::vector<u8> member = gzip_header(options.flags, options.mtime);
    if (options.flags & flag_name) {
        member.insert(member.end(), options.name.begin(), options.name.end());
        member.push_back(0);
    }
    const std::vector<u8> deflated = deflate_raw(data);
    member.insert(member.end(), deflated.begin(), deflated.end());
    put_le32(member, u32(crc32(0, data.data(), uInt(data.size()))));
    put_le32(member, u32(data.size()));
    return member;
}

}  // namespace test_payload
