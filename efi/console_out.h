// The firmware console: every message of the EFI stub goes out through ConOut's OutputString.
#pragma once

#include "efi/uefi.h"
#include "image/types.h"

// OutputString(ConOut, text) for a NUL-terminated UTF-16 string.
efi_status efi_console_out_utf16(const u16* text);

// Prints a NUL-terminated 8-bit string one unit per call, a carriage return before each line feed;
// each byte is widened to 16 bits as a signed value. Statuses are ignored.
void efi_console_out_ascii(const char* text);

// The unit a byte of an 8-bit string becomes (also used for file names).
constexpr u16 efi_widen_byte(char byte) { return static_cast<u16>(static_cast<s32>(static_cast<signed char>(byte))); }
