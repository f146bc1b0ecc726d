// The firmware-call seam of the EFI stub: every firmware function is called through the active record's
// calling routine, and every firmware table is read at the offset and in the word size of the record's
// width. One source serves 64-bit and 32-bit firmware.
#pragma once

#include "efi/calling_routines.h"
#include "efi/service_record.h"
#include "efi/uefi.h"
#include "image/types.h"
#include "platform/physical_memory.h"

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

// The firmware of a record's width: its natural word (UINTN, pointers and handles) at address, zero-extended,
// and the member of one of its tables. The forms without a record read the active record's width.
inline bool efi_record_is_64bit(const efi_service_record* record) { return record->firmware_is_64bit != 0; }

inline u64 efi_load_word(const efi_service_record* record, u64 address) {
    return efi_record_is_64bit(record) ? efi_load<u64>(address) : efi_load<u32>(address);
}

inline u64 efi_member_address(const efi_service_record* record, u64 table, efi_offset member) {
    return table + (efi_record_is_64bit(record) ? member.wide : member.narrow);
}

inline u64 efi_member(const efi_service_record* record, u64 table, efi_offset member) {
    return efi_load_word(record, efi_member_address(record, table, member));
}

inline bool efi_firmware_is_64bit() { return efi_record_is_64bit(efi_active_record()); }

// Size of the firmware's natural word: 8 or 4 bytes.
inline u32 efi_word_size() { return efi_firmware_is_64bit() ? 8 : 4; }

// The largest value a natural word of the firmware holds.
inline u64 efi_word_max() { return efi_firmware_is_64bit() ? ~u64(0) : 0xffffffffu; }

// A natural word of the firmware at address, zero-extended.
inline u64 efi_load_word(u64 address) { return efi_load_word(efi_active_record(), address); }

// The member of a firmware table at the offset of the active width.
inline u64 efi_member_address(u64 table, efi_offset member) {
    return efi_member_address(efi_active_record(), table, member);
}
inline u64 efi_member(u64 table, efi_offset member) { return efi_load_word(efi_member_address(table, member)); }

// Calls a firmware function through the active record's calling routine.
inline efi_status efi_call(u64 function, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0, u64 a5 = 0) {
    const auto routine = reinterpret_cast<efi_call_routine>(efi_active_record()->call_routine);
    return routine(function, a1, a2, a3, a4, a5);
}
