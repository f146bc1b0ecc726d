// The boot services the EFI stub calls from more than one place, through the active record. Every
// out-parameter is a 64-bit variable that is zeroed before the call, since 32-bit firmware writes only
// the low half of a natural word.
#pragma once

#include "efi/uefi.h"
#include "image/types.h"

// AllocatePool(EfiLoaderData, size); *address is written on success only.
efi_status efi_allocate_pool(u64 size, u64* address);
efi_status efi_free_pool(u64 address);

// AllocatePages(AllocateAddress, EfiLoaderData, pages) at address.
efi_status efi_allocate_pages_at(u64 address, u64 pages);

// LocateHandle(ByProtocol, protocol, no key): the size query (buffer 0) and the listing.
efi_status efi_locate_handles(const efi_guid& protocol, u64* size, u64 buffer);

// HandleProtocol(handle, protocol) into *interface, which the caller has cleared.
efi_status efi_handle_protocol(u64 handle, const efi_guid& protocol, u64* interface);

// The handle at index i of a LocateHandle list.
u64 efi_handle_at(u64 list, u64 i);
// Number of whole handles in a list of size bytes.
u64 efi_handle_count(u64 size);

// Bytes rounded up to whole 4 KiB pages; 0 gives 0.
constexpr u64 efi_page_count(u64 size) { return (((size - 1) | (efi_page_size - 1)) + 1) / efi_page_size; }
// Sizes whose page count the formula above cannot give (the rounding would wrap).
constexpr bool efi_page_count_wraps(u64 size) { return size > ~u64(0) - (efi_page_size - 1); }
