// Byte and string routines of the setup, and the far copies through FS. A twin by design of
// runtime/bytes.cpp: the string and number routines are shared_logic/string_routines.h in both, with 32-bit
// counts here.
#include "setup/bytes.h"

#include "platform/real_mode.h"
#include "shared_logic/string_routines.h"

// Supplies the setup's string, number-parsing, copy and fill routines. The string and parsing
// functions hand their arguments straight to string_routines. The two far copies first pass their
// segment:offset range through within_one_segment, then move 4-byte units and up to three single
// bytes. Both return the length that function settled on, so a caller compares it with n to learn
// whether everything was copied.
u32 string_length(const char* s) { return string_routines::length<u32>(s); }
u32 string_length_bounded(const char* s, u32 max) { return string_routines::length_bounded(s, max); }
s32 string_compare(const char* a, const char* b) { return string_routines::compare(a, b); }
s32 string_compare_bounded(const char* a, const char* b, u32 n) { return string_routines::compare_bounded(a, b, n); }
s32 bytes_differ(const void* a, const void* b, u32 n) { return string_routines::bytes_differ(a, b, n); }
const char* string_find(const char* haystack, const char* needle) {
    return string_routines::find<u32>(haystack, needle);
}
u64 parse_unsigned(const char* s, const char** end_out, int base) {
    return string_routines::parse_unsigned(s, end_out, base);
}
s32 parse_decimal(const char* s) { return string_routines::parse_decimal(s); }

void* copy_bytes(void* destination, const void* source, u16 n) {
    u8* d = static_cast<u8*>(destination);
    const u8* s = static_cast<const u8*>(source);
    // Each unit is read whole before it is stored, so overlapping ranges copy correctly only when
    // the destination does not lie above the source.
    for (u16 units = n / 4; units != 0; --units, d += 4, s += 4) {
        u32 v;
        __builtin_memcpy(&v, s, 4);
        __builtin_memcpy(d, &v, 4);
    }
    for (u16 rest = n % 4; rest != 0; --rest) *d++ = *s++;
    return destination;
}

// Only the low byte of value is stored: 0x1ff fills with 0xff.
void* fill_range(void* destination, int value, u32 n) {
    u8* d = static_cast<u8*>(destination);
    for (; n != 0; --n) *d++ = u8(value);
    return destination;
}

namespace {

struct far_range {
    u16 segment;
    u16 offset;
    u16 n;
};

// The range as segment:offset with every byte inside the segment (see bytes.h).
far_range within_one_segment(u16 segment, u16 offset, u16 n) {
    // The sum is taken in 32 bits because a 16-bit one would wrap and hide the overrun; a range
    // ending exactly at 0x10000 still fits.
    if (u32(offset) + n <= 0x10000) return {segment, offset, n};
    // 0x1000:0xfff8 becomes 0x1fff:0x0008, both linear 0x1fff8. When the paragraph exceeds 0xffff
    // no segment value can hold it, so the address stays and only the length is cut.
    const u32 paragraph = u32(segment) + (offset >> 4);
    if (paragraph <= 0xffff) {
        segment = u16(paragraph);
        offset &= 15;
    }
    // 0xf800:0x9000 with n = 0x8000 keeps its address and is cut to 0x7000 bytes.
    const u32 room = 0x10000 - u32(offset);
    return {segment, offset, u16(n < room ? n : room)};
}

}  // namespace

u16 copy_from_far_segment(void* destination, u16 segment, u16 source, u16 n) {
    const far_range r = within_one_segment(segment, source, n);
    u8* d = static_cast<u8*>(destination);
    u16 at = r.offset;
    for (u16 units = r.n / 4; units != 0; --units, d += 4, at += 4) {
        const u32 v = far_read32(r.segment, at);
        __builtin_memcpy(d, &v, 4);
    }
    for (u16 rest = r.n % 4; rest != 0; --rest) *d++ = far_read8(r.segment, at++);
    return r.n;
}

u16 copy_to_far_segment(u16 segment, u16 destination, const void* source, u16 n) {
    const far_range r = within_one_segment(segment, destination, n);
    const u8* s = static_cast<const u8*>(source);
    u16 at = r.offset;
    for (u16 units = r.n / 4; units != 0; --units, s += 4, at += 4) {
        u32 v;
        __builtin_memcpy(&v, s, 4);
        far_write32(r.segment, at, v);
    }
    for (u16 rest = r.n % 4; rest != 0; --rest) far_write8(r.segment, at++, *s++);
    return r.n;
}
