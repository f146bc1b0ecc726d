// The block's linked record list: records are appended behind the last one, so earlier records stay first.
#pragma once

#include "image/boot_parameter_block.h"
#include "image/types.h"

// Address of the list's last record, 0 when the list is empty.
u64 efi_last_record(const boot_parameter_block* block);

// Links record (its next_record already 0) behind last, or as the list's head when last is 0.
void efi_append_record(boot_parameter_block* block, u64 last, u64 record);
