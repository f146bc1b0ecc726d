// The file protocol wrappers: the firmware's status comes back unchanged.
#include "efi/file_protocol.h"

#include "efi/firmware_call.h"

efi_status efi_read_file_part(u64 file, u64* size, u64 buffer) {
    return efi_call(efi_member(file, efi_table::file_read), file, efi_address(size), buffer);
}

efi_status efi_file_release(u64 file) { return efi_call(efi_member(file, efi_table::file_close), file); }
