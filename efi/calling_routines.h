// The firmware calling routines, one per firmware width, that the service records name in call_routine.
#pragma once

#include "efi/uefi.h"
#include "image/types.h"

extern "C" {
// One interface: (function, a1, ..., a5) in the System V registers, a 64-bit UEFI status back. In the image
// they are efi/firmware_calls_64.S; host tests link a fake firmware that defines them. efi_call_mixed32
// passes the low 32 bits of each argument as one stack word, so a 64-bit firmware parameter takes two
// arguments there.
efi_status efi_call_native64(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5);
efi_status efi_call_mixed32(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5);
}
using efi_call_routine = efi_status (*)(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5);
