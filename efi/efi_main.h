// efi_main: the last routine of the EFI stub on every EFI road.
#pragma once

#include "efi/service_record.h"
#include "image/boot_parameter_block.h"

extern "C" {
// Completes the block from the firmware, moves the part to its preferred address when it runs elsewhere,
// leaves boot services and loads kernel_gdt with interrupts off. Returns the block, or null after a
// failure (with its messages while the firmware console exists). Called by the entries' common tail.
boot_parameter_block* efi_main(efi_service_record* record, boot_parameter_block* block);
}

// Bytes efi_main copies when it moves the part: the part up to its zeroed data area, all that the
// extractor's move reads (efi/part_extent.cpp in the image; host tests define it).
u64 efi_part_copy_size();
// Where the running part's first byte lies (efi/part_extent.cpp in the image; host tests define it).
u64 efi_part_address();
