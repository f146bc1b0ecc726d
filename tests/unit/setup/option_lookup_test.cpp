// The setup's option lookups: the shared scans read through a segment, a command line below 1 MiB only,
// the scan window of a segment, and the word lookups through the block.
#include <gtest/gtest.h>

#include <string>

#include "setup/option_lookup.h"
#include "tests/unit/setup/setup_fixture.h"

namespace {

class OptionLookup : public setup_state::SetupTest {
protected:
    std::string value(u32 address, const char* name, int size, int expected_result) {
        char buffer[64];
        EXPECT_EQ(scan_option_value(address, name, buffer, size), expected_result);
        return buffer;
    }
};

TEST_F(OptionLookup, ValuesAndWordsAsTheExtractorFindsThem) {
    const u32 at = put_command_line(0x9f000, "earlyprintk=serial,ttyS1,115200 x=y earlyprintk=vga deb debug");
    EXPECT_EQ(value(at, "earlyprintk", 32, 3), "vga");
    EXPECT_EQ(value(at, "x", 32, 1), "y");
    EXPECT_EQ(value(at, "y", 32, -1), "");
    EXPECT_EQ(scan_option_word(at, "debug"), 57);
    EXPECT_EQ(scan_option_word(at, "deb"), 53);
    EXPECT_EQ(scan_option_word(at, "x"), 0);
    EXPECT_EQ(value(put_command_line(0x20000, "a=0123456789abcdefghij"), "a", 8, 20), "0123456");
}

TEST_F(OptionLookup, NoCommandLineAtZeroOrAbove1MiB) {
    put_command_line(0, "debug");
    EXPECT_EQ(scan_option_word(0, "debug"), -1);
    EXPECT_EQ(scan_option_value(0, "debug", nullptr, 0), -1);
    for (u32 address : {0x100000u, 0x100010u, 0xfffffff0u}) {
        char buffer[8] = "x";
        EXPECT_EQ(scan_option_word(address, "debug"), -1);
        EXPECT_EQ(scan_option_value(address, "debug", buffer, sizeof buffer), -1);
        EXPECT_EQ(buffer[0], 'x');  // not touched
    }
    EXPECT_EQ(scan_option_word(put_command_line(0xffff0, "debug"), "debug"), 1);
}

TEST_F(OptionLookup, ReadsStopAtOffsetFfffOfTheSegment) {
    // Address 0x2000f: segment 0x2000, from offset 0xf; the text runs to linear 0x2ffff and beyond.
    const u32 at = 0x2000f;
    std::string text(0x10000 - 0xf - 6, 'a');
    text += " debug";  // its last byte at offset 0xffff: the window ends before the word is known to end
    put_command_line(at, text + "x" + " more=1");
    EXPECT_EQ(scan_option_word(at, "debug"), 0);
    EXPECT_EQ(value(at, "more", 8, -1), "");

    put_command_line(at, text.substr(0, text.size() - 1) + " more=1");
    EXPECT_EQ(scan_option_word(at, "debu"), int(text.size() - 4));
    const u64 reads = real_mode().memory_reads;
    scan_option_word(at, "nothing");
    EXPECT_EQ(real_mode().memory_reads - reads, 0x10000u - 0xf);
}

TEST_F(OptionLookup, WordLookupsThroughTheBlock) {
    EXPECT_FALSE(command_line_has_word("debug"));  // address 0
    setup_block.protocol_header.command_line_address = put_command_line(0x9f000, "quiet debug");
    EXPECT_TRUE(command_line_has_word("debug"));
    EXPECT_FALSE(command_line_has_word("forcepae"));
    setup_block.protocol_header.command_line_address = 0x100000;
    real_mode().store(0x100000, "debug", 6);
    EXPECT_FALSE(command_line_has_word("debug"));

    setup_block.protocol_header.command_line_address = put_command_line(0x30000, "console=uart,io,0x3f8");
    char buffer[64];
    EXPECT_EQ(find_option_value("console", buffer, sizeof buffer), 13);
    EXPECT_STREQ(buffer, "uart,io,0x3f8");
}

}  // namespace
