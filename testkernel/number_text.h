// Numbers in the report lines of the test programs (the test kernel, the EFI test loader), written through
// the caller's put_char, so that the harness reads every program's figures the same way.
#pragma once

#include "image/types.h"

namespace number_text {

// "0x" and digits hex digits.
template <typename Put>
void hex(Put put_char, u64 value, int digits) {
    put_char('0');
    put_char('x');
    for (int i = digits - 1; i >= 0; --i) put_char("0123456789abcdef"[(value >> (4 * i)) & 0xf]);
}

// An address: 8 hex digits when it fits in 32 bits, else 16.
template <typename Put>
void address(Put put_char, u64 value) {
    hex(put_char, value, value >> 32 ? 16 : 8);
}

// Decimal digits. Number is the widest unsigned type the program may divide (32-bit code has no 64-bit
// division routines).
template <typename Put, typename Number>
void decimal(Put put_char, Number value) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n) put_char(digits[--n]);
}

}  // namespace number_text
