// The header image values, read back as the bytes a loader sees at file offsets 0x1f1 to 0x267.
#include <gtest/gtest.h>

#include <cstring>

#include "image/boot_parameter_block.h"
#include "image/header_values.h"

namespace {

struct expected_bytes {
    u32 offset;
    u32 width;
    u64 value;
};

// Every fixed field of the header as the image carries it; size-dependent fields are the builder's.
constexpr expected_bytes fixed_fields[] = {
    {0x1f1, 1, 0x1b},       {0x1f2, 2, 1},          {0x1f8, 2, 0},      {0x1fa, 2, 0xffff},
    {0x1fc, 2, 0},          {0x1fe, 2, 0xaa55},     {0x200, 2, 0x66eb}, {0x202, 4, 0x53726448},
    {0x206, 2, 0x020d},     {0x208, 4, 0},          {0x20c, 2, 0x1000}, {0x210, 1, 0},
    {0x211, 1, 0x01},       {0x212, 2, 0x8000},     {0x214, 4, 0x100000}, {0x218, 4, 0},
    {0x21c, 4, 0},          {0x220, 4, 0},          {0x226, 1, 0},      {0x227, 1, 0},
    {0x228, 4, 0},          {0x22c, 4, 0x7fffffff}, {0x230, 4, 0x200000}, {0x234, 1, 1},
    {0x235, 1, 0x15},       {0x236, 2, 0x1f},       {0x238, 4, 0x7ff},  {0x23c, 4, 0},
    {0x240, 8, 0},          {0x250, 8, 0},          {0x258, 8, 0x1000000}, {0x264, 4, 0x190},
};

TEST(HeaderImageValues, FixedFieldsHaveTheirContractBytes) {
    boot_parameter_block block{};
    block.protocol_header = header_image_values();
    const auto* bytes = reinterpret_cast<const u8*>(&block);
    for (const auto& f : fixed_fields) {
        u64 value = 0;
        std::memcpy(&value, bytes + f.offset, f.width);
        EXPECT_EQ(value, f.value) << "field at 0x" << std::hex << f.offset;
    }
}

TEST(HeaderImageValues, SetupEntryJumpLandsOnTheSetupEntry) {
    const boot_protocol_header h = header_image_values();
    ASSERT_EQ(h.setup_entry_jump[0], 0xeb);  // short jump, displacement from the next byte
    EXPECT_EQ(0x202 + h.setup_entry_jump[1], 0x268);
}

}  // namespace
