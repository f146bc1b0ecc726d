// Moving the protected-mode part to where the extractor expects it.
#pragma once

#include "efi/uefi.h"
#include "image/image_layout.h"
#include "image/types.h"

// The window of the new place. The entry code carries the new address in the block's 32-bit
// protected_entry_address and jumps through it, so the whole reservation lies below 4 GiB. The extractor
// lays the kernel out from the new place aligned up, but never below kernel_link_base: below that the
// reservation would not hold what it writes.
constexpr u64 efi_relocation_floor = kernel_link_base;
constexpr u64 efi_relocation_ceiling = u64(1) << 32;

// The output address of a part running at run, as the extractor derives it: run rounded up to the
// alignment (the header's load_alignment), at least kernel_link_base. The kernel's memory image is the
// memory_needed bytes from there.
u64 efi_output_address(u64 run, u64 alignment);

// Moves the part to preferred, else to the first conventional range of the window that holds alloc_size
// bytes at the alignment (the header's load_alignment, raised to 4 KiB), copies image_size bytes from
// *address there and stores the new address in *address. At preferred the reservation reaches from
// preferred to its output address + alloc_size, which is more than alloc_size when preferred is not
// aligned; at the first fit the place is aligned and is its own output address. A preferred place whose
// reservation leaves the window is not asked for.
efi_status efi_relocate_kernel(u64* address, u64 image_size, u64 alloc_size, u64 preferred, u64 alignment);
