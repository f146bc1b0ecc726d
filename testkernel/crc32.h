// CRC-32 as zlib computes it (reflected, polynomial 0xedb88320), shared by the test kernel and its generator.
#pragma once

#include "image/types.h"

struct crc32_lookup {
    u32 entry[256];
};

constexpr crc32_lookup make_crc32_lookup() {
    crc32_lookup table{};
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        table.entry[i] = c;
    }
    return table;
}

inline constexpr crc32_lookup crc32_table = make_crc32_lookup();

// Continues a CRC over more bytes; start with crc = 0.
constexpr u32 crc32_update(u32 crc, const u8* bytes, u64 count) {
    crc = ~crc;
    for (u64 i = 0; i < count; ++i) crc = crc32_table.entry[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

static_assert([] {
    const u8 check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    return crc32_update(0, check, sizeof check) == 0xcbf43926u;
}());
