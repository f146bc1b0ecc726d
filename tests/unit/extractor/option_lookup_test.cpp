// The command-line option scans: value and word lookup, the white space set, the scan window, and the
// lookups through the block's command-line address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "extractor/globals.h"
#include "extractor/option_lookup.h"
#include "tests/unit/extractor/extractor_test_support.h"

namespace {

u64 address_of(const std::string& s) { return reinterpret_cast<u64>(s.c_str()); }

struct value_case {
    std::string command_line;
    const char* name;
    int size;
    int result;
    std::string buffer;  // what the buffer reads after the scan
};

// Runs the value scan into a buffer pre-filled with 0xcc and checks that nothing at or past the size was written.
void expect_value(const value_case& c) {
    SCOPED_TRACE(testing::Message() << "command line '" << c.command_line << "' name '" << c.name << "' size "
                                    << c.size);
    char buffer[80];
    std::memset(buffer, 0xcc, sizeof buffer);
    EXPECT_EQ(scan_option_value(address_of(c.command_line), c.name, buffer, c.size), c.result);
    if (c.size > 0) {
        EXPECT_EQ(std::string(buffer), c.buffer);
    }
    for (int i = c.size > 0 ? c.size : 0; i < int(sizeof buffer); ++i)
        ASSERT_EQ(u8(buffer[i]), 0xcc) << "byte " << i << " lies beyond the size but was written";
}

TEST(ScanOptionValue, NameValueWords) {
    const value_case cases[] = {
        {"earlyprintk=serial,ttyS1,115200 x=y earlyprintk=vga", "earlyprintk", 32, 3, "vga"},  // last match wins
        {"earlyprintk=serial", "earlyprintk", 32, 6, "serial"},
        {"earlyprintk", "earlyprintk", 32, -1, ""},  // a bare word has no value
        {"earlyprintk=", "earlyprintk", 32, 0, ""},
        {"earlyprintk= debug", "earlyprintk", 32, 0, ""},
        {"xearlyprintk=1", "earlyprintk", 32, -1, ""},
        {"earlyprintkx=1", "earlyprintk", 32, -1, ""},
        {"earlyprint=1", "earlyprintk", 32, -1, ""},
        {"earlyprintk =1", "earlyprintk", 32, -1, ""},
        {"console=uart,io,0x3f8", "console", 64, 13, "uart,io,0x3f8"},
        {"a=b=c", "a", 32, 3, "b=c"},  // '=' inside the value
        {"a=1 a", "a", 32, 1, "1"},    // a later bare word does not reset the value
        {"a=1 a=", "a", 32, 0, ""},    // a later empty value does
        {"a=abcdef a=xy", "a", 32, 2, "xy"},  // the later, shorter value is terminated in place
        {"  a=1  ", "a", 32, 1, "1"},
        {"", "a", 32, -1, ""},
        {"a=x", "a", 32, 1, "x"},
        {"A=1", "a", 32, -1, ""},  // names are case-sensitive
        // Cut short: size - 1 bytes and a NUL, the result counts the whole value.
        {"a=0123456789abcdefghij", "a", 8, 20, "0123456"},
        {"a=0123456789abcdefghij a=xy", "a", 8, 2, "xy"},
        {"a=xy a=0123456789abcdefghij", "a", 8, 20, "0123456"},
        {"a=0123456", "a", 8, 7, "0123456"},
        {"a=01234567", "a", 8, 8, "0123456"},
        {"a=xyz", "a", 1, 3, ""},
        {"a=0123456789abcdefghij", "a", 0, 20, ""},  // size 0: nothing stored, not even a NUL
        {"b=1", "a", 0, -1, ""},
        // Bytes from 0x80 up belong to words.
        {"a=1\x80" "a=2", "a", 32, 5, "1\x80" "a=2"},
        {"\x80" "a=1", "a", 32, -1, ""},
        {"\xe9t\xe9=\xff\xfe", "\xe9t\xe9", 32, 2, "\xff\xfe"},
    };
    for (const auto& c : cases) expect_value(c);
}

TEST(ScanOptionValue, EveryByteFrom01To20SeparatesWords) {
    for (int separator = 0x01; separator <= 0x20; ++separator) {
        const std::string sep(1, char(separator));
        expect_value({"a=1" + sep + "b=2" + sep + "a=3" + sep, "a", 32, 1, "3"});
        expect_value({"xa=1" + sep + "a=" + sep + "a" + sep + "=2", "a", 32, 0, ""});
    }
}

TEST(ScanOptionValue, NulEndsTheScan) {
    const std::string command_line("a=x\0a=y", 7);
    expect_value({command_line, "a", 32, 1, "x"});
}

TEST(ScanOptionValue, AddressZeroLeavesTheBufferAlone) {
    char buffer[8];
    std::memset(buffer, 0xcc, sizeof buffer);
    EXPECT_EQ(scan_option_value(0, "a", buffer, sizeof buffer), -1);
    for (char b : buffer) EXPECT_EQ(u8(b), 0xcc);
}

TEST(ScanOptionWord, FirstBareWordPosition) {
    struct word_case {
        std::string command_line;
        const char* name;
        int result;
    };
    const word_case cases[] = {
        {"a debug", "debug", 3},
        {"debug", "debug", 1},
        {"debug=1", "debug", 0},
        {"debugx", "debug", 0},
        {"xdebug", "debug", 0},
        {"deb debug", "debug", 5},
        {"deb", "debug", 0},
        {"debug=1 debug", "debug", 9},
        {"debug debug", "debug", 1},
        {"  debug  ", "debug", 3},
        {"\x80" "debug debug", "debug", 8},
        {"debug\x80", "debug", 0},
        {"\xe9t\xe9 x", "\xe9t\xe9", 1},
        {"", "debug", 0},
        {"a b", "", 0},  // an empty name never matches
        {std::string("x\0debug", 7), "debug", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scan_option_word(address_of(c.command_line), c.name), c.result) << "'" << c.command_line << "'";
    for (int separator = 0x01; separator <= 0x20; ++separator)
        EXPECT_EQ(scan_option_word(address_of("ab" + std::string(1, char(separator)) + "debug"), "debug"), 4)
            << "separator " << separator;
    EXPECT_EQ(scan_option_word(0, "debug"), -1);
}

// A command line in a 128 KiB area aligned to 64 KiB: the scan window of an address ends at offset 0xffff of
// the area, and the readable bytes after it must be ignored.
class ScanWindow : public testing::Test {
protected:
    static constexpr u64 area_bytes = 0x20000;
    static constexpr u64 window_end = 0x10000;

    void SetUp() override {
        area.reset(static_cast<char*>(std::aligned_alloc(0x10000, area_bytes)));
        ASSERT_NE(area, nullptr);
        clear();
    }

    // Blanks with a NUL at the very end of the area.
    void clear() {
        std::memset(area.get(), ' ', area_bytes);
        area[area_bytes - 1] = 0;
    }

    void put(u64 offset, const std::string& text) { std::memcpy(area.get() + offset, text.data(), text.size()); }
    u64 address(u64 offset) const { return reinterpret_cast<u64>(area.get()) + offset; }

    struct free_area {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char[], free_area> area;
};

TEST_F(ScanWindow, ValueScanStopsAfterOffsetFfffOfTheBase) {
    for (u64 start : {0x0ull, 0x7ull, 0xfull}) {
        SCOPED_TRACE(testing::Message() << "command line at offset 0x" << std::hex << start);
        clear();
        put(start, "a=first");
        put(window_end - 4, "a=123456789");  // only "a=12" lies inside the window
        put(window_end + 0x10, "a=late");
        char buffer[32];
        EXPECT_EQ(scan_option_value(address(start), "a", buffer, sizeof buffer), 2);
        EXPECT_STREQ(buffer, "12");

        // A value that ends exactly at the window's last byte, with more word bytes right after it.
        put(window_end - 4, "a=xy0123");
        EXPECT_EQ(scan_option_value(address(start), "a", buffer, sizeof buffer), 2);
        EXPECT_STREQ(buffer, "xy");

        // Nothing inside the window matches: the word beyond it is not seen.
        put(window_end - 4, "    ");
        put(start, "       ");
        EXPECT_EQ(scan_option_value(address(start), "a", buffer, sizeof buffer), -1);
        EXPECT_STREQ(buffer, "");
    }
}

TEST_F(ScanWindow, MatchAtTheWindowEdge) {
    // 65,521 bytes are read from an address ending in 0xf: a match whose '=' is the window's last byte gives an
    // empty value, one starting right after the window is absent.
    const u64 start = 0xf;
    put(window_end - 2, "a=b");
    char buffer[8];
    EXPECT_EQ(scan_option_value(address(start), "a", buffer, sizeof buffer), 0);
    put(window_end - 2, "  a=b");
    EXPECT_EQ(scan_option_value(address(start), "a", buffer, sizeof buffer), -1);
}

TEST_F(ScanWindow, WordScanStopsAfterOffsetFfffOfTheBase) {
    for (u64 start : {0x0ull, 0x7ull, 0xfull}) {
        SCOPED_TRACE(testing::Message() << "command line at offset 0x" << std::hex << start);
        clear();
        // Positions count from 1 at the address itself.
        put(window_end - 0x20, "debug");
        EXPECT_EQ(scan_option_word(address(start), "debug"), int(window_end - 0x20 - start + 1));

        // Ending at the window's last byte, the word is never seen to end: no result.
        clear();
        put(window_end - 5, "debug");
        EXPECT_EQ(scan_option_word(address(start), "debug"), 0);
        clear();
        put(window_end - 6, "debug");
        EXPECT_EQ(scan_option_word(address(start), "debug"), int(window_end - 6 - start + 1));

        clear();
        put(window_end + 1, "debug");
        EXPECT_EQ(scan_option_word(address(start), "debug"), 0);
    }
}

// The lookups that read the command-line address from the block, in its two halves.
class FindOption : public extractor_test::ExtractorWithBlock {};

TEST_F(FindOption, CombinesBothAddressHalves) {
    set_command_line("quiet console=uart,io,0x3f8 debug");
    ASSERT_NE(block.command_line_address_high, 0u) << "host heap below 4 GiB: the high half goes untested";
    char buffer[64];
    EXPECT_EQ(find_option_value("console", buffer, sizeof buffer), 13);
    EXPECT_STREQ(buffer, "uart,io,0x3f8");
    EXPECT_EQ(find_option_word("debug"), 29);
    EXPECT_EQ(find_option_word("quiet"), 1);
    EXPECT_EQ(find_option_word("console"), 0);
}

TEST_F(FindOption, NoCommandLine) {
    char buffer[8];
    EXPECT_EQ(find_option_value("console", buffer, sizeof buffer), -1);
    EXPECT_EQ(find_option_word("debug"), -1);
}

}  // namespace
