// The setup's byte routines: the 16-bit copy, and the far copies that never leave their segment.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "setup/bytes.h"
#include "tests/unit/setup/setup_fixture.h"

namespace {

// Drives the far copies between local buffers and the simulated real-mode memory. Segment and
// offset name the far side, while the result is checked at segment * 16 + offset in the flat
// memory array.
class FarCopies : public setup_state::SetupTest {
protected:
    static void fill_pattern(u32 linear, u32 n) {
        // The step of 7 is odd, so 256 neighbouring bytes all differ and a copy shifted by less
        // than 256 bytes cannot match.
        for (u32 i = 0; i < n; ++i) real_mode().memory[linear + i] = u8(i * 7 + 3);
    }
};

TEST_F(FarCopies, TextBufferIntoTheSetupSegment) {
    fill_pattern(0xb8000, 4000);
    std::vector<u8> cells(4004, 0xee);
    EXPECT_EQ(copy_from_far_segment(cells.data(), 0xb800, 0, 4000), 4000);
    EXPECT_EQ(std::memcmp(cells.data(), &real_mode().memory[0xb8000], 4000), 0);
    EXPECT_EQ(cells[4000], 0xee);
    EXPECT_EQ(real_mode().fs, 0xb800);

    std::vector<u8> back(4003);
    for (u32 i = 0; i < back.size(); ++i) back[i] = u8(i);
    // Offset 1 with 4003 bytes gives an odd start and a length that is no multiple of 2 or 4.
    EXPECT_EQ(copy_to_far_segment(0xb800, 1, back.data(), 4003), 4003);
    EXPECT_EQ(std::memcmp(&real_mode().memory[0xb8001], back.data(), 4003), 0);
}

TEST_F(FarCopies, ARangePastOffsetFfffIsReadFromItsFirstParagraph) {
    fill_pattern(0x2fff0, 64);
    u8 out[32];
    // Offsets 0xfff3 to 0xffff hold only 13 of the 32 bytes; the other 19 must come from linear
    // 0x30000 on, not from a wrap to 0x20000.
    EXPECT_EQ(copy_from_far_segment(out, 0x2000, 0xfff3, sizeof out), sizeof out);
    EXPECT_EQ(std::memcmp(out, &real_mode().memory[0x2fff3], sizeof out), 0);

    const u8 data[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(copy_to_far_segment(0x3000, 0xfffe, data, 5), 5);
    EXPECT_EQ(std::memcmp(&real_mode().memory[0x3fffe], data, 5), 0);
}

TEST_F(FarCopies, NothingBeyondTheLastSegmentIsReached) {
    // Linear 0x10ffe0 has bit 20 set, so with the A20 line closed it would alias 0xffe0.
    machine().a20_by_firmware = true;
    fill_pattern(0x10ffe0, 16);
    u8 out[32];
    std::memset(out, 0xee, sizeof out);
    // Segment 0xffff, offset 0xfff0: linear 0x10ffe0; no segment reaches beyond offset 0xffff of it.
    EXPECT_EQ(copy_from_far_segment(out, 0xffff, 0xfff0, sizeof out), 16);
    EXPECT_EQ(std::memcmp(out, &real_mode().memory[0x10ffe0], 16), 0);
    EXPECT_EQ(out[16], 0xee);
}

TEST(SetupBytes, CopyAndTwins) {
    u8 source[11];
    u8 destination[13];
    for (u8 i = 0; i < sizeof source; ++i) source[i] = u8(i + 1);
    std::memset(destination, 0, sizeof destination);
    EXPECT_EQ(copy_bytes(destination + 1, source, 11), destination + 1);
    EXPECT_EQ(std::memcmp(destination + 1, source, 11), 0);
    EXPECT_EQ(destination[0], 0);
    EXPECT_EQ(destination[12], 0);

    EXPECT_EQ(string_length_bounded("abc", 0xffffffff), 3u);
    EXPECT_EQ(string_length_bounded("abc", 2), 2u);
    EXPECT_EQ(string_compare_bounded("serial,x", "serial", 6), 0);
    EXPECT_EQ(string_compare_bounded("ser", "serial", 6), -1);
    const char* end = nullptr;
    const char* text = "0x2f8,9600";
    EXPECT_EQ(parse_unsigned(text, &end, 0), 0x2f8u);
    EXPECT_EQ(end, text + 5);
    // The number is 2^32 + 19200, so a result cut to 32 bits would show as 19200.
    EXPECT_EQ(parse_unsigned("4294986496", nullptr, 10), 4294986496u);
    const char* haystack = "a debug";
    EXPECT_EQ(string_find(haystack, "debug"), haystack + 2);
}

}  // namespace
