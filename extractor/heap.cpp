// The extractor's bump heap: stub_alloc and stub_free over the 32 KiB stub_heap.
#include "extractor/heap.h"

#include "extractor/globals.h"
#include "platform/physical_memory.h"

namespace {
constexpr u64 block_alignment = 4;
}

void* stub_alloc(u64 size) {
    if (stub_heap_next == 0) stub_heap_next = heap_start_global();
    const u64 start = (stub_heap_next + block_alignment - 1) & ~(block_alignment - 1);
    stub_heap_next = start + size;
    // The heap's last byte is never handed out. A size so large that the end wraps is refused too.
    // stub_heap_next stays where it is after a refusal: every caller halts on one.
    if (stub_heap_next >= heap_end_global() || stub_heap_next < start) return nullptr;
    ++stub_heap_live;
    return physical_bytes(start);
}

void stub_free(void*) {
    if (--stub_heap_live == 0) stub_heap_next = heap_start_global();
}
