// The layout rules that the extractor relies on in the kernel's ELF load segments.
#pragma once

#include <string>
#include <vector>

#include "tools/mkimage/elf64.h"

namespace mkimage {

// Where the laid-out kernel ends, counted from the output address.
struct kernel_extent {
    u64 memory_end;       // highest p_paddr + p_memsz - kernel_link_base of a load segment
    u64 destination_end;  // highest p_paddr + p_filesz - kernel_link_base of a segment with file bytes: the
                          // end of the segment copies
};

// The highest end of a kernel segment, p_paddr + p_memsz: 4 GiB. memory_needed counts at most
// 4 GiB - kernel_link_base bytes from the output address, so that on the 32-bit entry every address up to
// the end of the page tables can be computed in 32 bits.
constexpr u64 kernel_memory_limit = u64{1} << 32;

// Every rule the kernel breaks, one message per segment and rule; empty when it keeps them all.
std::vector<std::string> kernel_layout_violations(const elf_file& kernel);

// Throws build_error listing every violation; otherwise returns the kernel's extent.
kernel_extent check_kernel(const elf_file& kernel);

}  // namespace mkimage
