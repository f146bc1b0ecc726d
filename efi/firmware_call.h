// The firmware-call seam of the EFI stub: every firmware function is called through the active record's
// calling routine, and every firmware table is read at the offset and in the word size of the record's
// width. One source serves 64-bit and 32-bit firmware.
#pragma once

#include "efi/service_record.h"
#include "efi/uefi.h"
#include "image/types.h"
#include "platform/physical_memory.h"

extern "C" {
// The calling routines, one per firmware width, with one interface: (function, a1, ..., a5) in the System V
// registers, a 64-bit UEFI status back. In the image they are efi/firmware_calls_64.S; host tests link a
// fake firmware that defines them. efi_call_mixed32 passes the low 32 bits of each argument as one stack
// word, so a 64-bit firmware parameter takes two arguments there.
efi_status efi_call_native64(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5);
efi_status efi_call_mixed32(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5);
}
using efi_call_routine = efi_status (*)(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5);

// The address the firmware is given for a variable of the stub (memory is mapped one-to-one).
inline u64 efi_address(const void* p) { return reinterpret_cast<u64>(p); }

template <typename T>
inline T efi_load(u64 address) {
    T value;
    __builtin_memcpy(&value, physical<u8>(address), sizeof value);
    return value;
}

template <typename T>
inline void efi_store(u64 address, T value) {
    __builtin_memcpy(physical<u8>(address), &value, sizeof value);
}

inline bool efi_firmware_is_64bit() { return efi_active_record()->firmware_is_64bit != 0; }

// Size of the firmware's natural word (UINTN, pointers and handles): 8 or 4 bytes.
inline u32 efi_word_size() { return efi_firmware_is_64bit() ? 8 : 4; }

// The largest value a natural word of the firmware holds.
inline u64 efi_word_max() { return efi_firmware_is_64bit() ? ~u64(0) : 0xffffffffu; }

// A natural word of the firmware at address, zero-extended.
inline u64 efi_load_word(u64 address) {
    return efi_firmware_is_64bit() ? efi_load<u64>(address) : efi_load<u32>(address);
}

// The member of a firmware table at the offset of the active width.
inline u64 efi_member_address(u64 table, efi_offset member) {
    return table + (efi_firmware_is_64bit() ? member.wide : member.narrow);
}
inline u64 efi_member(u64 table, efi_offset member) { return efi_load_word(efi_member_address(table, member)); }

// Calls a firmware function through the active record's calling routine.
inline efi_status efi_call(u64 function, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0, u64 a5 = 0) {
    const auto routine = reinterpret_cast<efi_call_routine>(efi_active_record()->call_routine);
    return routine(function, a1, a2, a3, a4, a5);
}
