// The load options as the UTF-8 command line (the conversion as a table of cases), and the "efi=" scan.
#include "efi/command_line.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

using namespace fake_efi;

constexpr u64 options_address = 0x60000;
constexpr u64 low_memory = 0x100000;

class CommandLine : public EfiTest {
protected:
    void prepare() override {
        EfiTest::prepare();
        fw.memory_map = {conventional(low_memory, 0x100000)};
    }
    // Load options of size bytes over units at options_address (null: LoadOptions is null).
    u64 loaded_image(const std::vector<u16>& units, u32 size, bool null = false) {
        std::vector<u8> bytes(units.size() * 2 + 2, 0);
        std::memcpy(bytes.data(), units.data(), units.size() * 2);
        map_bytes(options_address, bytes);
        return fw.add_loaded_image({.load_options = null ? 0 : options_address, .load_options_size = size});
    }
    static std::vector<u8> at(u64 address, size_t n) {
        const u8* p = firmware().bytes(address);
        return {p, p + n};
    }
};
KORVU_EFI_64BIT_ONLY(CommandLine);

// Widens char by char, so it is for ASCII only; cases with other characters list their units as
// numbers.
std::vector<u16> units_of(const std::string& text) { return {text.begin(), text.end()}; }

struct conversion_case {
    const char* what;
    std::vector<u16> units;
    s64 size;  // LoadOptionsSize; -1: two bytes per unit
    bool null_options;
    std::vector<u8> expected;  // the command line without its NUL
    // The estimate plus 1 for the NUL, not the number of bytes written; the two differ for
    // surrogate pairs.
    s32 length;                // the reported length
};

// The estimate counts each unit by itself: 1 byte below 0x80, 2 below 0x800, otherwise 3. The
// boundary case gives 1 + 2 + 2 + 3 + 3 + 1 = 12. A surrogate pair counts 3 + 3 + 1 = 7 although
// only 4 bytes and the NUL are written. A surrogate without its partner becomes U+FFFD, the bytes
// ef bf bd, which fills its 3 bytes exactly.
const conversion_case conversion_cases[] = {
    {"null options", units_of("abc"), -1, true, {}, 1},
    {"size 0", units_of("abc"), 0, false, {}, 1},
    {"size 1: the odd byte is ignored", units_of("abc"), 1, false, {}, 1},
    {"first unit LF", {0x0a, 'a'}, -1, false, {}, 1},
    {"first unit NUL", {0, 'a'}, -1, false, {}, 1},
    {"LF ends the text", units_of("ab\ncd"), -1, false, {'a', 'b'}, 3},
    {"NUL ends the text", {'a', 'b', 0, 'c'}, -1, false, {'a', 'b'}, 3},
    {"size 4 over three letters", units_of("abc"), 4, false, {'a', 'b'}, 3},
    {"odd size 5 over three letters", units_of("abc"), 5, false, {'a', 'b'}, 3},
    {"carriage return and tab belong to the text", units_of("a\r\tb"), -1, false, {'a', '\r', '\t', 'b'}, 5},
    {"U+00E9", {0xe9}, -1, false, {0xc3, 0xa9}, 3},
    {"U+20AC", {0x20ac}, -1, false, {0xe2, 0x82, 0xac}, 4},
    {"the encoding's boundaries", {0x7f, 0x80, 0x7ff, 0x800, 0xffff}, -1, false,
     {0x7f, 0xc2, 0x80, 0xdf, 0xbf, 0xe0, 0xa0, 0x80, 0xef, 0xbf, 0xbf}, 12},
    {"a surrogate pair: 4 bytes, estimate 6", {0xd83d, 0xde00}, -1, false, {0xf0, 0x9f, 0x98, 0x80}, 7},
    {"the highest code point", {0xdbff, 0xdfff}, -1, false, {0xf4, 0x8f, 0xbf, 0xbf}, 7},
    {"a low surrogate alone", {'a', 0xde00, 'b'}, -1, false, {'a', 0xef, 0xbf, 0xbd, 'b'}, 6},
    {"a high surrogate followed by a letter", {0xd83d, 'a'}, -1, false, {0xef, 0xbf, 0xbd, 'a'}, 5},
    {"a high surrogate that is the last unit the size allows", {0xd83d, 0xde00}, 2, false, {0xef, 0xbf, 0xbd}, 4},
    {"a high surrogate before the NUL", {0xd83d, 0, 0xde00}, -1, false, {0xef, 0xbf, 0xbd}, 4},
    {"two high surrogates, then a low one", {0xd83d, 0xd83d, 0xde00}, -1, false,
     {0xef, 0xbf, 0xbd, 0xf0, 0x9f, 0x98, 0x80}, 10},
    {"a low surrogate, then a high one", {0xde00, 0xd83d}, -1, false, {0xef, 0xbf, 0xbd, 0xef, 0xbf, 0xbd}, 7},
};

TEST_P(CommandLine, ConvertsTheLoadOptionsIntoAPageOfTheirOwn) {
    for (const conversion_case& c : conversion_cases) {
        SCOPED_TRACE(c.what);
        reset();
        const u32 size = c.size < 0 ? static_cast<u32>(2 * c.units.size()) : static_cast<u32>(c.size);
        const u64 image = loaded_image(c.units, size, c.null_options);

        s32 length = -5;
        const u64 line = efi_command_line_to_utf8(image, &length);
        ASSERT_NE(line, 0u);
        std::vector<u8> expected = c.expected;
        expected.push_back(0);
        EXPECT_EQ(at(line, expected.size()), expected);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(line, low_memory) << "first fit, on a 4 KiB boundary";
        EXPECT_EQ(fw.pages.at(line), (u64(c.length) + 4095) / 4096);
        EXPECT_TRUE(fw.console.empty());
    }
}

TEST_P(CommandLine, NoMemoryGivesZeroAndLeavesTheLengthAlone) {
    // 22 bytes are the 11 units of the text without a NUL.
    const u64 image = loaded_image(units_of("root=/dev/x"), 22);
    // Emptied only now, so that the allocation fails and not the setup of the image.
    fw.memory_map = {};
    s32 length = -5;
    EXPECT_EQ(efi_command_line_to_utf8(image, &length), 0u);
    EXPECT_EQ(length, -5);
    EXPECT_TRUE(fw.console.empty());
    EXPECT_TRUE(fw.pool.empty()) << "the memory map is given back";
}

TEST(CommandLineSize, AnEstimateThatTheSigned32BitLengthCannotHoldIsRefused) {
    // estimate + 1 is both the allocation and the reported length, with which the pages are given back.
    EXPECT_TRUE(efi_command_line_size_fits(0));
    // Plus 1 this is 0x7fffffff, the largest signed 32-bit value; the next estimate is the first
    // one refused.
    EXPECT_TRUE(efi_command_line_size_fits(0x7ffffffe));
    EXPECT_FALSE(efi_command_line_size_fits(0x7fffffff));
    EXPECT_FALSE(efi_command_line_size_fits(u64(3) * 0x7fffffff)) << "LoadOptionsSize 2^32 - 1 of 3-byte units";
    // Adding 1 wraps this to 0, so a check made on the sum would accept it.
    EXPECT_FALSE(efi_command_line_size_fits(~u64(0)));
}

TEST(Utf8Encoding, NeverWritesMoreThanTheEstimate) {
    // Every unit from 0 to 0xffff, each alone and before each kind of neighbour.
    const u16 neighbours[] = {'a', 0x7ff, 0xd800, 0xdbff, 0xdc00, 0xdfff, 0xfffd};
    for (u32 u = 0; u <= 0xffff; ++u) {
        for (u16 next : neighbours) {
            const u16 units[2] = {static_cast<u16>(u), next};
            const u8* bytes = reinterpret_cast<const u8*>(units);
            // Larger than the 6 bytes two units can be estimated at, so an encoder that exceeds
            // the estimate by a little is caught by the comparison and does not overrun the array.
            u8 out[16];
            const u64 estimate = efi_utf8_estimate(bytes, 2);
            // The command line's allocation is sized by the estimate, so one byte more would be
            // written past what was asked for.
            ASSERT_LE(efi_encode_utf8(bytes, 2, out), estimate) << std::hex << u << " " << next;
        }
    }
}

struct efi_option_case {
    const char* command_line;
    bool whole;  // file_read_step all ones afterwards
};

// The value list begins after the first "efi=" and its entries are separated by commas. An entry
// counts when it begins with nochunk, so "nochunkier" matches, while in "foo nochunk" the word
// stands inside an entry and does not.
const efi_option_case efi_option_cases[] = {
    {"efi=nochunk", true},
    {"quiet efi=nochunk root=/dev/x", true},
    {"efi=foo,nochunk", true},
    {"efi=nochunkier", true},
    {"efi=foo bar,nochunk", true},  // a blank does not end the value list
    {"xefi=nochunk", true},         // inside a longer word
    {"efi=,,nochunk", true},
    {"efi=nochu", false},
    {"efi=foo nochunk", false},
    {"efi=foo efi=nochunk", false},  // the second one is part of the first one's value
    {"efi=foo,", false},
    {"efi=", false},
    {"nochunk", false},
    {"", false},
};

TEST(EfiOption, NochunkReadsEachFileInOnePiece) {
    for (const efi_option_case& c : efi_option_cases) {
        SCOPED_TRACE(c.command_line);
        // A matching case leaves the global at all ones, which would make the next non-matching
        // case fail.
        file_read_step = file_read_step_chunked;
        // Success is returned whether or not the option is present; only the global tells the
        // cases apart.
        EXPECT_EQ(efi_apply_efi_option(c.command_line), efi_success);
        EXPECT_EQ(file_read_step, c.whole ? ~u64(0) : u64(0x100000));
    }
    // Plain TEST cases have no fixture to restore the global for the tests that follow in the same
    // process.
    file_read_step = file_read_step_chunked;
}

}  // namespace
