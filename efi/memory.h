// Firmware memory: the memory map, and pages at an address the stub picks from it.
#pragma once

#include "efi/uefi.h"
#include "image/types.h"

// A fetched memory map: a pool buffer of size bytes, descriptors descriptor_size bytes apart.
struct efi_memory_map {
    u64 buffer;
    u64 size;
    u64 descriptor_size;

    u64 count() const { return size / descriptor_size; }
    efi_memory_descriptor descriptor(u64 i) const;
};

// The first buffer is 0x500 + 40 bytes; after EFI_BUFFER_TOO_SMALL the next is the reported size + 40.
constexpr u64 efi_first_map_size = 0x500;
constexpr u64 efi_map_size_slack = 40;
// Descriptors shorter than the structure the stub reads are refused.
constexpr u64 efi_smallest_descriptor_size = sizeof(efi_memory_descriptor);

// The current memory map in a pool buffer (*map; the caller frees it); descriptor_version and key may be
// null. A size that the next buffer cannot hold without wrapping, or a descriptor size outside
// [40, 2^32), is refused with EFI_OUT_OF_RESOURCES or EFI_UNSUPPORTED, the buffer released.
efi_status efi_fetch_memory_map(u64* map, u64* map_size, u64* descriptor_size, u32* descriptor_version, u64* key);

// Pages for size bytes in the first conventional range, in map order, that holds them at the alignment.
efi_status efi_alloc_first_fit(u64 size, u64 alignment, u64* address);
// The same, inside the window [floor, ceiling): floor <= address and address + size <= ceiling.
efi_status efi_alloc_first_fit_within(u64 size, u64 alignment, u64 floor, u64 ceiling, u64* address);

// Pages for size bytes at the highest aligned address with address + size <= ceiling.
efi_status efi_alloc_highest(u64 size, u64 alignment, u64* address, u64 ceiling);

// Gives back the pages of size bytes at address; size 0 does nothing.
efi_status efi_release_pages(u64 size, u64 address);

// The lowest start of any descriptor with the write-back attribute, or all ones.
u64 efi_lowest_writeback_base();

// End of a descriptor's range; false when it lies beyond the 64-bit address space.
bool efi_descriptor_end(const efi_memory_descriptor& d, u64* end);
