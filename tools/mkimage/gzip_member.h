// The payload container: one gzip member holding the kernel, written and read with the system zlib.
#pragma once

#include "image/gzip.h"
#include "tools/mkimage/byte_io.h"

namespace mkimage {

// Deflates data at level 9 into one member; the same data always give the same bytes.
byte_vector make_gzip_member(byte_view data);

// Checks the member header as the extractor reads it (ID1, ID2, CM, no flag but FNAME, whose name is
// skipped) and returns the offset of the deflate data.
u64 gzip_deflate_offset(byte_view member);

// A first output buffer size for inflating the member: its ISIZE, but never more than deflate can
// expand the member's bytes to, so a damaged ISIZE cannot ask for gigabytes.
u64 inflated_size_estimate(byte_view member);

struct inflated_member {
    byte_vector data;
    u64 deflate_offset;
    u64 deflate_bytes;  // length of the deflate stream; the trailer follows it
};

// Inflates a member and checks that it is exactly one deflate stream followed by its trailer, with
// nothing after, and that CRC-32 and ISIZE match the data.
inflated_member inflate_gzip_member(byte_view member);

}  // namespace mkimage
