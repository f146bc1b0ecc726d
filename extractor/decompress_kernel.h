// decompress_kernel: the extractor's main step, from the block and the payload to the laid-out kernel.
#pragma once

#include "image/boot_parameter_block.h"
#include "image/types.h"

// Called once by moved_image_entry (System V arguments in this order: block, heap, input, input
// length, output) on the moved copy's stack. Returns the output address, at which the kernel proper is
// entered with RSI = block; every failure halts with a message instead.
extern "C" u64 decompress_kernel(boot_parameter_block* block, void* heap, const void* input, u64 input_length,
                                 u64 output);
