// The boot parameter block of the PE road, built from the image's own boot header and the load options.
#pragma once

#include "efi/service_record.h"
#include "image/boot_parameter_block.h"
#include "image/types.h"

// The block's area: 16 KiB of zeroed pages, the block in its first 4 KiB. The entry code and the
// extractor reach the block through its address, which the boot protocol keeps below 4 GiB on every EFI
// road, so the area is the first fit of the memory map below 4 GiB.
constexpr u64 boot_page_area_size = 0x4000;
constexpr u64 boot_page_ceiling = u64(1) << 32;
// The image's bytes copied into the block: the setup entry jump and the header fields behind it.
constexpr u64 boot_page_header_copy_start = protocol_header_offset + offsetof(boot_protocol_header, setup_entry_jump);
constexpr u64 boot_page_header_copy_size = 512;
// The option string that names the initrd files.
constexpr char boot_page_initrd_option[] = "initrd=";

// Whether the part, its first byte at part_address, lies below 4 GiB, where the entry code's 32-bit
// fields (protected_entry_address) reach it; when not, prints "Image loaded at or above 4 GiB\n".
bool efi_part_below_4gib(u64 part_address);

extern "C" {
// Fills the record from its system table, then builds the block: the image's header from its setup entry
// jump on, the command line from the load options, the "efi=" switches, the initrd files below
// initrd_highest_address (or, when image_capabilities allows it, anywhere). Returns the block, or null
// after a failure (with its message; what it took is given back). Called by efi_image_entry.
boot_parameter_block* efi_build_boot_page(efi_service_record* record);
}
