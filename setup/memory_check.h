// The setup's memory check: does the memory table give the kernel's memory image as usable RAM, clear of
// the initrd and the command line, where the protected-mode part will lay it out?
#pragma once

#include "image/boot_parameter_block.h"
#include "image/types.h"

enum class kernel_memory_verdict : u8 {
    fits,                   // or no memory table to judge by
    not_usable,             // some byte is not usable RAM by the table, or lies at or above 4 GiB
    overlaps_initrd,
    overlaps_command_line,  // the bytes the extractor may read from command_line_address on
};

// The first byte of the kernel's memory image [output, output + memory_needed): protected_entry_address
// raised to a multiple of load_alignment, at least kernel_link_base, as the 32-bit entry computes it.
u32 kernel_memory_start(const boot_protocol_header& header);

// The verdict on the block's memory table for the kernel's memory image. The table's ranges may come in
// any order, touch or overlap; a byte is usable when a usable range holds it and no range of another type
// does. An empty table gives fits: without one there is nothing to judge by.
kernel_memory_verdict judge_kernel_memory(const boot_parameter_block& block);

// Main sequence, after the memory queries: 0 when the kernel's memory image fits (or the table is empty),
// -1 after printing why it does not.
int require_kernel_memory();
