// Byte and string routines of the protected-mode part (the EFI stub uses them too); the 64-bit twin of
// setup/bytes.h.
#pragma once

#include "image/types.h"

void* copy_bytes(void* destination, const void* source, u64 n);
void* fill_range(void* destination, int value, u64 n);
u64 string_length(const char* s);
u64 string_length_bounded(const char* s, u64 max);
s32 string_compare(const char* a, const char* b);
s32 string_compare_bounded(const char* a, const char* b, u64 n);
s32 bytes_differ(const void* a, const void* b, u64 n);
const char* string_find(const char* haystack, const char* needle);
u64 parse_unsigned(const char* s, const char** end_out, int base);
s32 parse_decimal(const char* s);
