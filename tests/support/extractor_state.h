// Host-side control of the extractor's globals: clearing them as the image's zeroed data area starts, and
// pointing the boot heap at host memory.
#pragma once

#include "extractor/globals.h"

namespace extractor_state {

// Every global of the extractor back to zero.
inline void reset_globals() {
    boot_block = nullptr;
    screen_memory = 0;
    screen_index_port = 0;
    screen_rows = 0;
    screen_columns = 0;
    stub_heap_start = 0;
    stub_heap_end = 0;
    stub_heap_next = 0;
    stub_heap_live = 0;
    serial_base_port = 0;
}

// An empty boot heap of the given size at start (stub_alloc aligns its blocks itself).
inline void use_heap(u64 start, u64 bytes) {
    stub_heap_start = start;
    stub_heap_end = start + bytes;
    stub_heap_next = 0;
    stub_heap_live = 0;
}

}  // namespace extractor_state
