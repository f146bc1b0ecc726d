// The extractor's bump heap inside stub_heap: it counts live blocks and recycles itself when none is left.
#pragma once

#include "image/types.h"

// A 4-byte-aligned block of size bytes, or null when its end would reach stub_heap_end.
void* stub_alloc(u64 size);
// Releases one block; the whole heap is reclaimed once every block has been released.
void stub_free(void* address);
