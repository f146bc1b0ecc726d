// The ELF step: copies the inflated kernel's load segments to their run places in the output buffer.
#pragma once

#include "image/types.h"

// Lays out the ELF64 executable inflated at the output address (inflated_bytes long): each PT_LOAD
// segment's file bytes go to output + p_paddr - kernel_link_base, in table order. buffer_end is the
// first byte after the output buffer (where the moved image's code begins). A program-header table
// outside the inflated bytes, and segments that would not be laid out intact inside the buffer, halt
// the boot before anything moves.
void load_elf_segments(u64 output, u64 inflated_bytes, u64 buffer_end);
