// The gzip member format of the payload (RFC 1952): the fixed header, the flag the extractor honours, the
// trailer.
#pragma once

#include "image/types.h"

constexpr u8 gzip_id1 = 0x1f;
constexpr u8 gzip_id2 = 0x8b;
constexpr u8 gzip_method_deflate = 8;
constexpr u8 gzip_flag_name = 0x08;  // FNAME: a NUL-terminated file name follows the fixed header
constexpr u32 gzip_header_bytes = 10;
constexpr u32 gzip_trailer_bytes = 8;  // CRC-32, ISIZE
// The header the image builder writes: deflate, no flags, no time, maximum compression (XFL 2), Unix (OS 3).
constexpr u8 gzip_member_header[gzip_header_bytes] = {gzip_id1, gzip_id2, gzip_method_deflate, 0, 0, 0, 0, 0, 2, 3};
