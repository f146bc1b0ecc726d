// Formatted output of the setup: a small printf family over a bounded buffer.
#pragma once

#include <stdarg.h>

#include "image/types.h"

// Bits of the flag word that the conversion syntax sets and format_integer reads.
enum : u32 {
    FORMAT_ZERO_PAD = 1,
    FORMAT_SIGNED = 2,
    FORMAT_PLUS = 4,
    FORMAT_SPACE = 8,
    FORMAT_LEFT = 16,
    FORMAT_LOWER = 32,
    FORMAT_ALTERNATE = 64,
};

// Output of at most size - 1 characters and a NUL into buffer; what would go past that is cut.
struct format_output {
    char* next;
    char* last;  // where the NUL goes when the buffer is full
    u32 count;   // characters stored so far
};

format_output format_output_into(char* buffer, u32 size);

// The text of a 32-bit value (width and precision -1 when not given). False, with nothing written, for a
// base outside 2 to 16.
bool format_integer(format_output& out, u32 value, int base, s32 width, s32 precision, u32 flags);

// Formats into buffer (size bytes, the NUL included; a size of 0 stores nothing) and returns the number of
// characters stored before the NUL.
u32 format_args(char* buffer, u32 size, const char* format, va_list args);

// Formats into a 1024-byte buffer of the zeroed data (not reentrant) and writes it with console_write;
// returns the count.
u32 console_printf(const char* format, ...);
// Formats into the caller's buffer of size bytes; returns the count.
u32 format_into(char* buffer, u32 size, const char* format, ...);
