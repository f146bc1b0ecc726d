// The C memory symbols that the compiler and zlib may call in the protected-mode part, built on the byte
// routines. A twin by design of setup/compiler_support.cpp, which gives the setup the two it needs.
#include <stddef.h>

#include "runtime/bytes.h"

extern "C" {

void* memcpy(void* destination, const void* source, size_t n) { return copy_bytes(destination, source, n); }

// A destination above an overlapping source is copied from the top down, a unit at a time after the
// odd tail, so no byte is overwritten before it is read.
void* memmove(void* destination, const void* source, size_t n) {
    u8* d = static_cast<u8*>(destination);
    const u8* s = static_cast<const u8*>(source);
    if (d <= s || d >= s + n) return copy_bytes(destination, source, n);
    d += n;
    s += n;
    for (size_t rest = n % 8; rest != 0; --rest) *--d = *--s;
    for (size_t units = n / 8; units != 0; --units) {
        d -= 8;
        s -= 8;
        u64 v;
        __builtin_memcpy(&v, s, 8);
        __builtin_memcpy(d, &v, 8);
    }
    return destination;
}

void* memset(void* destination, int value, size_t n) { return fill_range(destination, value, n); }

int memcmp(const void* a, const void* b, size_t n) {
    const u8* x = static_cast<const u8*>(a);
    const u8* y = static_cast<const u8*>(b);
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return int(x[i]) - int(y[i]);
    return 0;
}
}
