// Formatted output: the conversion table (flags, width, precision, qualifiers), %n, the count, and the
// bounded buffer that output past its end never overruns.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "setup/format.h"
#include "tests/unit/setup/setup_fixture.h"

namespace {

// format_into through a 64-byte buffer whose bytes past the output must stay untouched.
template <typename... Args>
std::string formatted(const char* format, Args... args) {
    char buffer[64];
    std::memset(buffer, 0xcc, sizeof buffer);
    const u32 count = format_into(buffer, sizeof buffer, format, args...);
    EXPECT_EQ(count, std::strlen(buffer)) << "format '" << format << "'";
    return buffer;
}

TEST(FormatInto, ConversionTable) {
    struct row {
        std::string produced;
        std::string expected;
    };
    const char* abc = "abc";
    const row rows[] = {
        {formatted("%5d", 42), "   42"},
        {formatted("%-5d|", 42), "42   |"},
        {formatted("%05d", -42), "-0042"},
        {formatted("%+d", 42), "+42"},
        {formatted("% d", 42), " 42"},
        {formatted("%+u", 5), "5"},
        {formatted("%+ d", 7), "+7"},  // the plus wins over the space
        {formatted("% d", -7), "-7"},
        {formatted("%d", int(0x80000000u)), "-2147483648"},
        {formatted("%i", -1), "-1"},
        {formatted("%u", -1), "4294967295"},
        {formatted("%x", 255), "ff"},
        {formatted("%X", 0xabcdef), "ABCDEF"},
        {formatted("%#x", 255), "0xff"},
        {formatted("%#X", 255), "0XFF"},
        {formatted("%#o", 8), "010"},
        {formatted("%o", 8), "10"},
        {formatted("%#o", 0), "00"},
        {formatted("%#x", 0), "0x0"},
        {formatted("%.3d", 7), "007"},
        {formatted("%.0d", 0), "0"},
        {formatted("%6.3d", -7), "  -007"},
        {formatted("%03X", 31), "01F"},
        {formatted("%-05d", 3), "3    "},
        {formatted("%#08x", 255), "0x0000ff"},
        {formatted("%#8x", 255), "    0xff"},
        {formatted("%p", reinterpret_cast<void*>(uintptr_t(4660))), "00001234"},
        {formatted("%4p", reinterpret_cast<void*>(uintptr_t(0xab))), "  AB"},
        {formatted("%hd", 98304), "-32768"},
        {formatted("%hu", 98304), "32768"},
        {formatted("%hx", 0x12345), "2345"},
        {formatted("%lu and %Lu", 7, 7), "7 and 7"},
        {formatted("%3c", 'A'), "  A"},
        {formatted("%-3c|", 'A'), "A  |"},
        {formatted("%c", 0x141), "A"},  // the low byte
        {formatted("%.2s", abc), "ab"},
        {formatted("%.*s|", -1, abc), "|"},
        {formatted("%.*s", 2, abc), "ab"},
        {formatted("%.s|", abc), "|"},  // a period alone is precision 0
        {formatted("%5s", abc), "  abc"},
        {formatted("%-5s|", abc), "abc  |"},
        {formatted("%*d|", -4, 7), "7   |"},
        {formatted("%*d", 4, 7), "   7"},
        {formatted("%5%"), "%"},
        {formatted("%y"), "%y"},
        {formatted("%-5y|"), "%y|"},  // flags and width are dropped with the unknown conversion
        {formatted("100%"), "100%"},
        {formatted("i%d86", 4), "i486"},
        {formatted(""), ""},
    };
    for (const auto& r : rows) EXPECT_EQ(r.produced, r.expected);
}

TEST(FormatInto, PercentNStoresTheCountSoFarAsThirtyTwoBits) {
    u32 stored[2] = {0xdeadbeef, 0xdeadbeef};
    EXPECT_EQ(formatted("abc%hn|", &stored[0]), "abc|");
    EXPECT_EQ(stored[0], 3u);  // a full 32-bit store, even with h
    EXPECT_EQ(formatted("%5d%n", 1, &stored[1]), "    1");
    EXPECT_EQ(stored[1], 5u);
}

TEST(FormatInto, AnEmptyResultCountsZeroAndLeavesTheNul) {
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(format_into(buffer, sizeof buffer, "%.0s", "abc"), 0u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], 'x');
}

// Output past the buffer's end is cut: size - 1 characters and a NUL, nothing beyond, whatever the format.
TEST(FormatInto, OutputPastTheBufferIsCut) {
    struct cut_case {
        const char* format;
        int argument;
        u32 size;
        std::string expected;
    };
    const cut_case cases[] = {
        {"abcdefgh", 0, 4, "abc"},
        {"%d", 123456, 4, "123"},
        {"%10d", 5, 6, "     "},
        {"%-10d|", 5, 6, "5    "},
        {"%#010x", 0xff, 3, "0x"},
        {"%.20d", 1, 8, "0000000"},
        {"%2147483647d", 1, 8, "       "},  // a huge width costs no more than the buffer
        {"%99999999999999d", 1, 4, "   "},   // a width that overflows int saturates
        {"%*d", int(0x80000000u), 4, "-21"},  // the most negative width: left-justified, saturated
        {"%.2147483647d", -5, 8, "-000000"},  // the largest precision after a sign or prefix: zeros
        {"%#.2147483647x", 1, 8, "0x00000"},
        {"%c%c", 'x', 2, "x"},
        {"ab", 0, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "format '" << c.format << "' size " << c.size);
        char buffer[32];
        std::memset(buffer, 0xcc, sizeof buffer);
        const u32 count = format_into(buffer, c.size, c.format, c.argument, c.argument);
        EXPECT_EQ(std::string(buffer), c.expected);
        EXPECT_EQ(count, c.expected.size());
        for (u32 i = c.size; i < sizeof buffer; ++i) ASSERT_EQ(u8(buffer[i]), 0xcc) << "byte " << i;
    }
    char untouched = 'u';
    EXPECT_EQ(format_into(&untouched, 0, "abc"), 0u);
    EXPECT_EQ(untouched, 'u');
}

TEST(FormatInteger, RefusesBasesOutside2To16) {
    char buffer[8];
    std::memset(buffer, 0xcc, sizeof buffer);
    format_output out = format_output_into(buffer, sizeof buffer);
    EXPECT_FALSE(format_integer(out, 5, 1, -1, -1, 0));
    EXPECT_FALSE(format_integer(out, 5, 17, -1, -1, 0));
    EXPECT_EQ(out.count, 0u);
    EXPECT_EQ(u8(buffer[0]), 0xcc);
    EXPECT_TRUE(format_integer(out, 5, 2, 4, -1, FORMAT_ZERO_PAD));
    *out.next = 0;
    EXPECT_STREQ(buffer, "0101");
}

class ConsolePrintf : public setup_state::SetupTest {};

TEST_F(ConsolePrintf, WritesThroughTheConsoleAndCutsAt1023Characters) {
    EXPECT_EQ(console_printf("%s %d\n", "level", 64), 9u);
    EXPECT_EQ(screen(), "level 64\r\n");

    bios().teletype.clear();
    EXPECT_EQ(console_printf("%2000d", 7), 1023u);
    EXPECT_EQ(screen(), std::string(1023, ' '));
}

}  // namespace
