// Read and Close of an open EFI_FILE_PROTOCOL, used when files are loaded from the boot volume.
#pragma once

#include "efi/uefi.h"
#include "image/types.h"

// Read(file, size, buffer): *size is the byte count to read, replaced by the count read.
efi_status efi_read_file_part(u64 file, u64* size, u64 buffer);

// Close(file).
efi_status efi_file_release(u64 file);
