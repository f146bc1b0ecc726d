// The string and number routines that the protected-mode part and the setup share, written once over the
// count type each stage uses (64-bit in the protected-mode part, 32-bit in the setup).
#pragma once

#include "image/types.h"

namespace string_routines {

constexpr u32 not_a_digit = 0xff;

// Digit value of a byte: '0' to '9', 'a' to 'f' and 'A' to 'F' only.
inline u32 digit_value(u8 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return not_a_digit;
}

// "0x" or "0X" at s.
inline bool has_hex_prefix(const u8* s) { return s[0] == '0' && (s[1] | 0x20) == 'x'; }

// Bytes before the NUL.
template <typename Count>
Count length(const char* s) {
    Count n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// Bytes before the NUL, at most max; max = 0 reads nothing.
template <typename Count>
Count length_bounded(const char* s, Count max) {
    Count n = 0;
    while (n < max && s[n] != 0) ++n;
    return n;
}

// Difference of the first unequal pair of unsigned bytes, 0 when both strings end together.
inline s32 compare(const char* a, const char* b) {
    const u8* x = reinterpret_cast<const u8*>(a);
    const u8* y = reinterpret_cast<const u8*>(b);
    for (;; ++x, ++y) {
        if (*x != *y) return s32(*x) - s32(*y);
        if (*x == 0) return 0;
    }
}

// -1, 0 or 1 over at most n unsigned bytes; used as a prefix test with b a literal of length n.
template <typename Count>
s32 compare_bounded(const char* a, const char* b, Count n) {
    const u8* x = reinterpret_cast<const u8*>(a);
    const u8* y = reinterpret_cast<const u8*>(b);
    for (Count i = 0; i < n; ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
        if (x[i] == 0) return 0;
    }
    return 0;
}

// 0 when the n bytes (NULs included) are equal, else 1.
template <typename Count>
s32 bytes_differ(const void* a, const void* b, Count n) {
    const u8* x = static_cast<const u8*>(a);
    const u8* y = static_cast<const u8*>(b);
    for (Count i = 0; i < n; ++i)
        if (x[i] != y[i]) return 1;
    return 0;
}

// First occurrence of needle in haystack; an empty needle is found at the haystack's start.
template <typename Count>
const char* find(const char* haystack, const char* needle) {
    if (needle[0] == 0) return haystack;
    const Count h = length<Count>(haystack);
    const Count k = length<Count>(needle);
    if (k > h) return nullptr;
    for (Count p = 0; p <= h - k; ++p)
        if (bytes_differ<Count>(haystack + p, needle, k) == 0) return haystack + p;
    return nullptr;
}

// Unsigned number (base 0: "0x" hexadecimal, leading 0 octal, else decimal); wraps on overflow, accepts no
// sign and no white space. *end_out gets the first byte not consumed.
inline u64 parse_unsigned(const char* s, const char** end_out, int base) {
    const u8* p = reinterpret_cast<const u8*>(s);
    if (base == 0) {
        if (has_hex_prefix(p) && digit_value(p[2]) != not_a_digit) {
            base = 16;
            p += 2;
        } else {
            base = p[0] == '0' ? 8 : 10;
        }
    } else if (base == 16 && has_hex_prefix(p)) {
        p += 2;
    }
    u64 value = 0;
    for (;; ++p) {
        const u32 d = digit_value(*p);
        if (d == not_a_digit || s32(d) >= base) break;
        value = value * u32(base) + d;
    }
    if (end_out) *end_out = reinterpret_cast<const char*>(p);
    return value;
}

// Leading decimal digits as a signed 32-bit value; no sign, no overflow check (the value wraps).
inline s32 parse_decimal(const char* s) {
    u32 value = 0;
    for (const u8* p = reinterpret_cast<const u8*>(s); *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
    return s32(value);
}

}  // namespace string_routines
