// PCI option ROM records: one linked record per PCI device whose ROM image the firmware kept.
#pragma once

#include "image/boot_parameter_block.h"

// Appends a pci_rom_record for each PCI I/O handle with a ROM image; no failure stops the boot.
void efi_collect_option_roms(boot_parameter_block* block);
