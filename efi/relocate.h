// Moving the protected-mode part to where the extractor expects it.
#pragma once

#include "efi/uefi.h"
#include "image/types.h"

// The entry code carries the new address in the block's 32-bit protected_entry_address and jumps through
// it, so the new place, the whole reservation included, lies below 4 GiB.
constexpr u64 efi_relocation_ceiling = u64(1) << 32;

// Reserves alloc_size bytes at preferred, else in the first conventional range below 4 GiB that holds them
// at the alignment, copies image_size bytes from *address there and stores the new address in *address.
efi_status efi_relocate_kernel(u64* address, u64 image_size, u64 alloc_size, u64 preferred, u64 alignment);
