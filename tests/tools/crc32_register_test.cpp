// The CRC trailer's register: known values, agreement with the standard CRC-32, and the zero register
// over data followed by their own trailer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string_view>

#include "tests/tools/synthetic_inputs.h"
#include "tools/mkimage/crc32_register.h"

namespace {

using namespace mkimage;

byte_view text(std::string_view s) { return {reinterpret_cast<const u8*>(s.data()), s.size()}; }

TEST(Crc32Register, KnownValues) {
    EXPECT_EQ(crc32_register({}), 0xffffffffu);
    // The standard CRC-32 check value of "123456789" is 0xcbf43926; the register is its complement.
    EXPECT_EQ(crc32_register(text("123456789")), ~0xcbf43926u);
    EXPECT_EQ(crc32_register(text("a")), ~0xe8b7be43u);
    EXPECT_EQ(crc32_register(text("The quick brown fox jumps over the lazy dog")), ~0x414fa339u);
}

TEST(Crc32Register, IsTheComplementOfZlibsCrcAndContinuesAcrossPieces) {
    const std::vector<u8> data = synthetic::pseudo_random_bytes(100003, 5);
    const u32 whole = crc32_register(data);
    EXPECT_EQ(whole, ~static_cast<u32>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
    const byte_view all(data);
    EXPECT_EQ(crc32_register(all.subspan(4097), crc32_register(all.first(4097))), whole);
}

TEST(Crc32Register, RegisterOverDataAndTheirTrailerIsZero) {
    for (size_t n : {0, 1, 3, 64, 4093}) {
        std::vector<u8> data = synthetic::pseudo_random_bytes(n, n);
        const u32 trailer = crc32_register(data);
        data.resize(n + 4);
        write_le<u32>(data, n, trailer);
        EXPECT_EQ(crc32_register(data), 0u) << n;
        for (size_t flip : {size_t{0}, data.size() / 2, data.size() - 1}) {
            std::vector<u8> changed = data;
            changed[flip] ^= 0x10;
            EXPECT_NE(crc32_register(changed), 0u) << n << " " << flip;
        }
    }
}

}  // namespace
