// The setup's memory check: does the memory table give the kernel's memory image as usable RAM, clear of
// the initrd and the command line, where the protected-mode part will lay it out?
#pragma once

#include "image/boot_parameter_block.h"
#include "image/image_layout.h"
#include "image/types.h"

// The first byte of the kernel's memory image [output, output + memory_needed): protected_entry_address
// raised to a multiple of load_alignment, at least kernel_link_base, as the 32-bit entry computes it.
inline u32 kernel_memory_start(const boot_protocol_header& header) {
    const u32 start = (header.protected_entry_address + header.load_alignment - 1) & -header.load_alignment;
    return start < kernel_link_base ? u32(kernel_link_base) : start;
}

// Whether the block's memory table gives the kernel's memory image as usable RAM, below 4 GiB, clear of
// the initrd and of the bytes the extractor may read from command_line_address on. The table's ranges may
// come in any order, touch or overlap; a byte is usable when a usable range holds it and no range of
// another type does. An empty table fits: without one there is nothing to judge by.
bool kernel_memory_fits(const boot_parameter_block& block);
