// Byte and string routines of the protected-mode part: the only memory and string code it has.
#include "runtime/bytes.h"

namespace {

constexpr u32 not_a_digit = 0xff;

// Digit value of a byte: '0' to '9', 'a' to 'f' and 'A' to 'F' only.
u32 digit_value(u8 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return not_a_digit;
}

bool is_hex_digit(u8 c) { return digit_value(c) != not_a_digit; }

// "0x" or "0X" at s.
bool has_hex_prefix(const u8* s) { return s[0] == '0' && (s[1] | 0x20) == 'x'; }

}  // namespace

// Forward copy: n / 8 eight-byte units from the lowest address upwards, then the n % 8 remaining bytes.
// A destination at or below an overlapping source is safe because every unit is loaded before it is
// stored and no store reaches a source byte not yet read.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
// String moves, ascending (the direction flag is clear, as the calling convention requires): one
// instruction per unit. Sanitized host builds take the loop below, whose accesses the sanitizer sees.
void* copy_bytes(void* destination, const void* source, u64 n) {
    void* d = destination;
    const void* s = source;
    u64 count = n / 8;
    asm volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(count) : : "memory");
    count = n % 8;
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(count) : : "memory");
    return destination;
}
#else
void* copy_bytes(void* destination, const void* source, u64 n) {
    u8* d = static_cast<u8*>(destination);
    const u8* s = static_cast<const u8*>(source);
    for (u64 units = n / 8; units != 0; --units, d += 8, s += 8) {
        u64 v;
        __builtin_memcpy(&v, s, 8);
        __builtin_memcpy(d, &v, 8);
    }
    for (u64 rest = n % 8; rest != 0; --rest) *d++ = *s++;
    return destination;
}
#endif

// Stores the low byte of value into n bytes, eight at a time where possible.
void* fill_range(void* destination, int value, u64 n) {
    u8* d = static_cast<u8*>(destination);
    const u8 byte = static_cast<u8>(value);
    const u64 pattern = byte * 0x0101010101010101ull;
    for (u64 units = n / 8; units != 0; --units, d += 8) __builtin_memcpy(d, &pattern, 8);
    for (u64 rest = n % 8; rest != 0; --rest) *d++ = byte;
    return destination;
}

// Bytes before the NUL.
u64 string_length(const char* s) {
    u64 n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// Bytes before the NUL, at most max; max = 0 reads nothing.
u64 string_length_bounded(const char* s, u64 max) {
    u64 n = 0;
    while (n < max && s[n] != 0) ++n;
    return n;
}

// Difference of the first unequal pair of unsigned bytes, 0 when both strings end together.
s32 string_compare(const char* a, const char* b) {
    const u8* x = reinterpret_cast<const u8*>(a);
    const u8* y = reinterpret_cast<const u8*>(b);
    for (u64 i = 0;; ++i) {
        if (x[i] != y[i]) return s32(x[i]) - s32(y[i]);
        if (x[i] == 0) return 0;
    }
}

// -1, 0 or 1 over at most n unsigned bytes; used as a prefix test with b a literal of length n.
s32 string_compare_bounded(const char* a, const char* b, u64 n) {
    const u8* x = reinterpret_cast<const u8*>(a);
    const u8* y = reinterpret_cast<const u8*>(b);
    for (u64 i = 0; i < n; ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
        if (x[i] == 0) return 0;
    }
    return 0;
}

// 0 when the n bytes (NULs included) are equal, else 1.
s32 bytes_differ(const void* a, const void* b, u64 n) {
    const u8* x = static_cast<const u8*>(a);
    const u8* y = static_cast<const u8*>(b);
    for (u64 i = 0; i < n; ++i)
        if (x[i] != y[i]) return 1;
    return 0;
}

// First occurrence of needle in haystack; an empty needle is found at the haystack's start.
const char* string_find(const char* haystack, const char* needle) {
    if (needle[0] == 0) return haystack;
    const u64 h = string_length(haystack);
    const u64 k = string_length(needle);
    if (k > h) return nullptr;
    for (u64 p = 0; p <= h - k; ++p)
        if (bytes_differ(haystack + p, needle, k) == 0) return haystack + p;
    return nullptr;
}

// Unsigned number (base 0: "0x" hexadecimal, leading 0 octal, else decimal); wraps on
// overflow, accepts no sign and no white space. *end_out gets the first byte not consumed.
u64 parse_unsigned(const char* s, const char** end_out, int base) {
    const u8* p = reinterpret_cast<const u8*>(s);
    if (base == 0) {
        if (has_hex_prefix(p) && is_hex_digit(p[2])) {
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
        if (d == not_a_digit || s64(d) >= base) break;
        value = value * u64(base) + d;
    }
    if (end_out) *end_out = reinterpret_cast<const char*>(p);
    return value;
}

// Leading decimal digits as a signed 32-bit value; no sign, no overflow check (the value wraps).
s32 parse_decimal(const char* s) {
    u32 value = 0;
    for (const u8* p = reinterpret_cast<const u8*>(s); *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
    return s32(value);
}
