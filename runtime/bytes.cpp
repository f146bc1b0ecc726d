// Byte and string routines of the protected-mode part: the only memory and string code it has. A twin by
// design of setup/bytes.cpp: the string and number routines are shared_logic/string_routines.h in both,
// with 64-bit counts here.
#include "runtime/bytes.h"

#include "shared_logic/string_routines.h"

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

// The string and number routines (shared_logic/string_routines.h has their rules) with 64-bit counts.
u64 string_length(const char* s) { return string_routines::length<u64>(s); }
u64 string_length_bounded(const char* s, u64 max) { return string_routines::length_bounded(s, max); }
s32 string_compare(const char* a, const char* b) { return string_routines::compare(a, b); }
s32 string_compare_bounded(const char* a, const char* b, u64 n) { return string_routines::compare_bounded(a, b, n); }
s32 bytes_differ(const void* a, const void* b, u64 n) { return string_routines::bytes_differ(a, b, n); }
const char* string_find(const char* haystack, const char* needle) {
    return string_routines::find<u64>(haystack, needle);
}
u64 parse_unsigned(const char* s, const char** end_out, int base) {
    return string_routines::parse_unsigned(s, end_out, base);
}
s32 parse_decimal(const char* s) { return string_routines::parse_decimal(s); }
