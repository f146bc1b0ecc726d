// Table-driven CRC-32 register over bytes, least significant bit first.
#include "tools/mkimage/crc32_register.h"

#include <array>

namespace mkimage {

namespace {

constexpr u32 reflected_polynomial = 0xedb88320;

constexpr std::array<u32, 256> make_table() {
    std::array<u32, 256> table{};
    for (u32 i = 0; i < 256; ++i) {
        u32 value = i;
        // Eight steps, one per index bit. For i = 0x80 seven shifts leave 1, and the eighth yields
        // the polynomial itself, so table[0x80] is 0xedb88320.
        for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) ? reflected_polynomial : 0);
        table[i] = value;
    }
    return table;
}

constexpr std::array<u32, 256> crc_table = make_table();

}  // namespace

// Applies no inversion before or after; passing a result back in continues over further bytes, and
// empty input returns register_value unchanged.
u32 crc32_register(byte_view bytes, u32 register_value) {
    for (u8 byte : bytes) register_value = (register_value >> 8) ^ crc_table[(register_value ^ byte) & 0xff];
    return register_value;
}

}  // namespace mkimage
