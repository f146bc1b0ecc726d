// The extractor's byte and string routines: copies, fills, comparisons, search and number parsing.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/bytes.h"

namespace {

// A buffer with distinct bytes, so a misplaced or missing byte shows.
std::vector<u8> pattern_bytes(size_t n) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = u8(i * 7 + 1);
    return v;
}

struct range_case {
    u64 offset;  // destination offset inside the buffer, to get unaligned starts
    u64 n;
};

// Counts around the eight-byte unit: none, tail only, exact units, units plus tail.
constexpr range_case range_cases[] = {
    {0, 0}, {3, 0}, {0, 1}, {5, 7}, {0, 8}, {1, 9}, {3, 13}, {0, 16}, {7, 17}, {2, 64}, {5, 203},
};

constexpr size_t guard = 16;

TEST(CopyBytes, CopiesExactlyNBytesAndReturnsTheDestination) {
    for (const auto& c : range_cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " n " << c.n);
        const std::vector<u8> source = pattern_bytes(c.n + 8);
        std::vector<u8> buffer(c.offset + c.n + 2 * guard, 0xee);
        u8* destination = buffer.data() + guard + c.offset;
        EXPECT_EQ(copy_bytes(destination, source.data() + 1, c.n), destination);
        std::vector<u8> expected(buffer.size(), 0xee);
        std::memcpy(expected.data() + guard + c.offset, source.data() + 1, c.n);
        EXPECT_EQ(buffer, expected);
    }
}

TEST(CopyBytes, DestinationBelowAnOverlappingSourceArrivesIntact) {
    // Distances below, at and above the unit size, and the destination equal to the source.
    for (u64 distance : {0u, 1u, 3u, 7u, 8u, 9u, 16u}) {
        for (u64 n : {13u, 40u, 77u}) {
            SCOPED_TRACE(testing::Message() << "distance " << distance << " n " << n);
            std::vector<u8> buffer = pattern_bytes(n + distance + guard);
            std::vector<u8> expected = buffer;
            std::memmove(expected.data() + 2, expected.data() + 2 + distance, n);
            copy_bytes(buffer.data() + 2, buffer.data() + 2 + distance, n);
            EXPECT_EQ(buffer, expected);
        }
    }
}

TEST(CopyBytes, LargeSegmentMovedDownOntoItselfArrivesIntact) {
    // Segment-sized copies, as the kernel's load segments move a page (or a few bytes) down onto their
    // own source: long string moves must keep the ascending order too.
    constexpr u64 n = (1u << 20) + 5;
    for (u64 distance : {1u, 7u, 8u, 4096u}) {
        SCOPED_TRACE(testing::Message() << "distance " << distance);
        std::vector<u8> buffer = pattern_bytes(n + distance + guard);
        std::vector<u8> expected = buffer;
        std::memmove(expected.data() + 3, expected.data() + 3 + distance, n);
        EXPECT_EQ(copy_bytes(buffer.data() + 3, buffer.data() + 3 + distance, n), buffer.data() + 3);
        EXPECT_TRUE(buffer == expected);
    }
}

TEST(FillRange, StoresTheLowByteIntoExactlyNBytes) {
    struct value_case {
        int value;
        u8 stored;
    };
    for (const auto v : {value_case{0x5a, 0x5a}, value_case{0x1ab, 0xab}, value_case{-1, 0xff}, value_case{0, 0}}) {
        for (const auto& c : range_cases) {
            SCOPED_TRACE(testing::Message() << "value " << v.value << " offset " << c.offset << " n " << c.n);
            std::vector<u8> buffer(c.offset + c.n + 2 * guard, 0xee);
            u8* destination = buffer.data() + guard + c.offset;
            EXPECT_EQ(fill_range(destination, v.value, c.n), destination);
            std::vector<u8> expected(buffer.size(), 0xee);
            std::fill_n(expected.begin() + guard + c.offset, c.n, v.stored);
            EXPECT_EQ(buffer, expected);
        }
    }
}

TEST(StringLength, CountsBytesBeforeTheNul) {
    EXPECT_EQ(string_length(""), 0u);
    EXPECT_EQ(string_length("abc"), 3u);
    EXPECT_EQ(string_length("ab\0cd"), 2u);
    EXPECT_EQ(string_length("\x80\xff"), 2u);
}

TEST(StringLengthBounded, StopsAtTheNulOrAtMax) {
    struct bounded_case {
        const char* s;
        u64 max;
        u64 expected;
    };
    const bounded_case cases[] = {
        {"", 10, 0}, {"abc", 2, 2}, {"abc", 3, 3}, {"abc", 4, 3}, {"abc", ~0ull, 3}, {"a\0bc", 4, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(string_length_bounded(c.s, c.max), c.expected) << c.s << " max " << c.max;
    EXPECT_EQ(string_length_bounded(nullptr, 0), 0u);  // max 0 reads nothing
}

struct compare_case {
    const char* a;
    const char* b;
    u64 n;
    s32 expected;
};

TEST(StringCompareBounded, FirstUnequalUnsignedByteDecides) {
    const compare_case cases[] = {
        {"serial,ttyS1", "serial", 6, 0},
        {"seriaX", "serial", 6, -1},  // 'X' 0x58 is below 'l' 0x6c
        {"serial", "seriaX", 6, 1},
        {"ser", "serial", 6, -1},     // the NUL is below 'i'
        {"serial", "ser", 6, 1},
        {"abc", "abc", 100, 0},       // an equal NUL ends the comparison
        {"abc", "abd", 2, 0},
        {"abc", "abd", 3, -1},
        {"abd", "abc", 3, 1},
        {"\x80", "a", 1, 1},          // bytes from 0x80 up are above every ASCII byte
        {"a", "\xff", 1, -1},
        {"\xff", "\x80", 1, 1},
        {"", "", 5, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(string_compare_bounded(c.a, c.b, c.n), c.expected) << '"' << c.a << "\" \"" << c.b << "\" " << c.n;
    EXPECT_EQ(string_compare_bounded(nullptr, nullptr, 0), 0);  // n 0 reads nothing
}

TEST(StringCompare, GivesTheDifferenceOfTheFirstUnequalPair) {
    const compare_case cases[] = {
        {"abc", "abc", 0, 0},  {"", "", 0, 0},          {"abc", "abd", 0, -1}, {"abe", "abc", 0, 2},
        {"ab", "abc", 0, -'c'}, {"abc", "ab", 0, 'c'}, {"\xff", "a", 0, 0xff - 'a'}, {"a", "\x80", 0, 'a' - 0x80},
    };
    for (const auto& c : cases) EXPECT_EQ(string_compare(c.a, c.b), c.expected) << '"' << c.a << "\" \"" << c.b << '"';
}

TEST(BytesDiffer, ComparesExactlyNBytesIncludingNuls) {
    EXPECT_EQ(bytes_differ("a\0b", "a\0b", 3), 0);
    EXPECT_EQ(bytes_differ("a\0b", "a\0c", 3), 1);
    EXPECT_EQ(bytes_differ("a\0b", "a\0c", 2), 0);
    EXPECT_EQ(bytes_differ("x", "y", 0), 0);
    EXPECT_EQ(bytes_differ("\x80", "\x00", 1), 1);
}

TEST(StringFind, FindsTheFirstOccurrence) {
    struct find_case {
        const char* haystack;
        const char* needle;
        long expected;  // offset of the result in the haystack, -1 for none
    };
    const find_case cases[] = {
        {"abcabc", "cab", 2}, {"abcabc", "abc", 0}, {"abcabc", "bc", 1}, {"ab", "abc", -1},
        {"", "", 0},          {"abc", "", 0},       {"", "a", -1},       {"aaab", "ab", 2},
        {"abc", "c", 2},      {"abc", "d", -1},     {"abcab", "abd", -1},
    };
    for (const auto& c : cases) {
        const char* found = string_find(c.haystack, c.needle);
        if (c.expected < 0)
            EXPECT_EQ(found, nullptr) << c.haystack << " / " << c.needle;
        else
            EXPECT_EQ(found, c.haystack + c.expected) << c.haystack << " / " << c.needle;
    }
}

TEST(ParseUnsigned, PrefixesBasesAndTheEndPosition) {
    struct parse_case {
        const char* s;
        int base;
        u64 value;
        long end;  // offset of the first byte not consumed
    };
    const parse_case cases[] = {
        {"0x1F", 0, 31, 4},
        {"0X1f,", 0, 31, 4},
        {"0x", 0, 0, 1},      // no hex digit after the prefix: octal, only the '0' read
        {"0xg", 0, 0, 1},
        {"0x", 16, 0, 2},     // base 16 skips the prefix even without a digit
        {"0xg", 16, 0, 2},
        {"0x1F", 16, 31, 4},
        {"1F", 16, 31, 2},
        {"0x1F", 10, 0, 1},   // no prefix outside bases 0 and 16
        {"019", 0, 1, 2},     // octal stops at the '9'
        {"0777", 0, 0777, 4},
        {"0", 0, 0, 1},
        {"ff", 0, 0, 0},
        {"-5", 10, 0, 0},
        {" 5", 10, 0, 0},
        {"", 0, 0, 0},
        {"115200,x", 0, 115200, 6},
        {"123abc", 10, 123, 3},
        {"19", 8, 1, 1},
        {"101", 2, 5, 3},
        {"fz", 36, 15, 1},    // letters past 'f' are no digits in any base
        {"18446744073709551615", 10, ~0ull, 20},
        {"18446744073709551616", 10, 0, 20},  // wraps
        {"1ffffffffffffffff", 16, ~0ull, 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.s << "\" base " << c.base);
        const char* end = nullptr;
        EXPECT_EQ(parse_unsigned(c.s, &end, c.base), c.value);
        EXPECT_EQ(end, c.s + c.end);
        EXPECT_EQ(parse_unsigned(c.s, nullptr, c.base), c.value);
    }
}

TEST(ParseDecimal, LeadingDigitsOnly) {
    struct decimal_case {
        const char* s;
        s32 value;
    };
    const decimal_case cases[] = {
        {"123x", 123}, {"0", 0}, {"x1", 0}, {"-5", 0}, {"", 0}, {"2147483647", INT_MAX},
        {"2147483648", INT_MIN},  // no overflow check: the value wraps
        {"0x10", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.s), c.value) << '"' << c.s << '"';
}

}  // namespace
