// The kernel command line of the PE road: the image's UTF-16 load options as NUL-terminated UTF-8 in page
// memory, and the "efi=" switches that it carries.
#pragma once

#include "efi/uefi.h"
#include "image/types.h"

// The most bytes one Read of a file named by "initrd=" asks for: 1 MiB, or all ones after "efi=nochunk".
extern u64 file_read_step;
constexpr u64 file_read_step_chunked = 0x100000;
constexpr u64 file_read_step_whole = ~u64(0);

// The conversion over count UTF-16LE units at units (any alignment):
// the length of the text, which ends before the first LF or NUL unit and holds at most count units;
u64 efi_load_options_text_units(const u8* units, u64 count);
// the byte estimate of a text: 1 for a unit below 0x80, 2 below 0x800, 3 for every other unit, surrogates
// included (a pair counts 6);
u64 efi_utf8_estimate(const u8* units, u64 count);
// the text in UTF-8 at out, which has room for the estimate: a high surrogate followed by a low one gives
// their code point, every other surrogate U+FFFD. Returns the bytes written (no NUL).
u64 efi_encode_utf8(const u8* units, u64 count, u8* out);

// Whether estimate + 1, the command line's allocation and reported length, fits that signed 32-bit length.
constexpr bool efi_command_line_size_fits(u64 estimate) { return estimate < 0x7fffffff; }

// The load options of the loaded image (EFI_LOADED_IMAGE_PROTOCOL) as a NUL-terminated UTF-8 string in
// pages of its own; its address, or 0 when no memory could be had. *length is the estimate + 1, the size
// to give the pages back with, written only when an address is returned. A text whose estimate + 1 does
// not fit *length is refused as if no memory could be had.
u64 efi_command_line_to_utf8(u64 loaded_image, s32* length);

// Reads the values of the command line's first "efi=" (comma-separated, up to the end of the command
// line): a value that begins with "nochunk" sets file_read_step to all ones. Always returns EFI_SUCCESS.
efi_status efi_apply_efi_option(const char* command_line);
