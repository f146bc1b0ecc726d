// The byte routines that the compiler may call on its own in the freestanding test kernel.
#include "image/types.h"

extern "C" {

// Copies, moves, fills and compares memory byte by byte under the C library's names, with C
// linkage so that the compiler's own calls find them.
void* memcpy(void* destination, const void* source, size_t n) {
    auto* d = static_cast<u8*>(destination);
    const auto* s = static_cast<const u8*>(source);
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
    return destination;
}

void* memmove(void* destination, const void* source, size_t n) {
    auto* d = static_cast<u8*>(destination);
    const auto* s = static_cast<const u8*>(source);
    // Overlap decides the direction: moving bytes 0-2 up to 1-3 must start at the last, or byte 0
    // would overwrite byte 1 before it is read.
    if (d < s) {
        for (size_t i = 0; i < n; ++i) d[i] = s[i];
    } else {
        for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
    }
    return destination;
}

void* memset(void* destination, int value, size_t n) {
    auto* d = static_cast<u8*>(destination);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<u8>(value);
    return destination;
}

int memcmp(const void* a, const void* b, size_t n) {
    const auto* x = static_cast<const u8*>(a);
    const auto* y = static_cast<const u8*>(b);
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}
}
