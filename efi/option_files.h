// Files named on the command line ("initrd=NAME"), read from the boot volume into one page allocation.
// The PE road runs on 64-bit firmware only: Open takes two 64-bit parameters, which with its other three
// would not fit the five argument words of the 32-bit calling routine.
#pragma once

#include "efi/uefi.h"
#include "image/types.h"

// The name behind one occurrence of the option string: after a run of '\' and '/', up to the first blank,
// LF or NUL; it may be empty.
struct efi_option_name {
    const char* name;
    u64 length;
};

// Finds the first occurrence of option at or after cursor (also inside a longer word). Null when there is
// none; otherwise the byte that ends the name, where the next search starts, with the name in *name.
const char* efi_next_option_name(const char* cursor, const char* option, efi_option_name* name);

// The name as the firmware gets it: its first 255 bytes, each one unit ('/' as '\', every other byte
// widened with its sign), and a NUL unit.
constexpr u64 efi_file_name_units = 256;
void efi_file_name_utf16(const efi_option_name& name, u16 (&buffer)[efi_file_name_units]);

// One entry of the file list: the open file and its size.
struct [[gnu::packed]] file_list_entry {
    u64 file_handle;
    u64 file_size;
};
static_assert(sizeof(file_list_entry) == 16);

// Opens every file that option names on the command line, relative to the root directory of the volume
// the image was loaded from, and reads them back to back into one allocation placed as high as possible
// with its end at or below ceiling. *address and *size are the allocation and the sum of the sizes, both 0
// when no file is named, every file is empty, or the load fails (after its message; all it took is given
// back and every file closed). EFI_INVALID_PARAMETER, with nothing done, when an out pointer is missing.
efi_status efi_load_option_files(u64 loaded_image, const char* command_line, const char* option, u64 ceiling,
                                 u64* address, u64* size);

// The root directory of the image's volume (SimpleFileSystem on the loaded image's DeviceHandle).
efi_status efi_open_boot_volume(u64 loaded_image, u64* root);

// Opens name (NUL-terminated UTF-16, relative to root) for reading; *file is stored once it is open, and
// *size, its FileSize, on success. A failure after the Open closes the file again.
efi_status efi_open_file_sized(u64 root, const u16* name, u64* file, u64* size);
