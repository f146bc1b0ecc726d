// The C memory symbols that the compiler may call in the setup (struct copies and clears). A twin by design
// of runtime/compiler_support.cpp, the protected-mode part's.
#include <stddef.h>

#include "setup/bytes.h"

extern "C" {

// Everything the setup copies lies in its one 64 KiB segment, so a count fits 16 bits.
void* memcpy(void* destination, const void* source, size_t n) {
    return copy_bytes(destination, source, u16(n));
}

void* memset(void* destination, int value, size_t n) { return fill_range(destination, value, u32(n)); }

}  // extern "C"
