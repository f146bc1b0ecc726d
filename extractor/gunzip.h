// Payload inflation: the gzip member header and zlib's raw inflate into one contiguous output buffer.
#pragma once

#include "image/types.h"

// Inflates the gzip member at input (input_length bytes; no input: a refill buffer from the heap)
// to the output address, into at most output_bytes bytes. Returns the number of bytes inflated, and
// only when the deflate stream has been inflated in full; every failure halts with a message, a
// stream that wants more room than the output buffer has included.
u64 gunzip_to_memory(const u8* input, s64 input_length, u64 output, u64 output_bytes);

// The refill step: this system has no further input source, so it always reports none (-1).
s64 no_more_input(u8* buffer, u64 size);

// zlib's allocation callbacks: the inflater's state comes from stub_heap.
void* zalloc(void* opaque, u32 items, u32 size);
void zfree(void* opaque, void* address);
