// Byte and string routines of the setup: 16-bit twins of the protected-mode part's (32-bit counts, pointers
// into the setup segment), and the copies to and from other segments.
#pragma once

#include "image/types.h"

u32 string_length(const char* s);
u32 string_length_bounded(const char* s, u32 max);
s32 string_compare(const char* a, const char* b);
s32 string_compare_bounded(const char* a, const char* b, u32 n);
s32 bytes_differ(const void* a, const void* b, u32 n);
const char* string_find(const char* haystack, const char* needle);
u64 parse_unsigned(const char* s, const char** end_out, int base);
s32 parse_decimal(const char* s);

// n / 4 four-byte units, then n % 4 bytes, forward.
void* copy_bytes(void* destination, const void* source, u16 n);
void* fill_range(void* destination, int value, u32 n);

// Copies between the setup segment and segment:offset elsewhere below 1 MiB (and its wrap-around area).
// A far range that would run past offset 0xffff is addressed from the paragraph of its first byte instead
// (the same memory), and what lies beyond even that segment's end is not copied: no access leaves its
// segment. They return the number of bytes copied.
u16 copy_from_far_segment(void* destination, u16 segment, u16 source, u16 n);
u16 copy_to_far_segment(u16 segment, u16 destination, const void* source, u16 n);
