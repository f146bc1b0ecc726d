// The firmware service record: what the EFI stub needs of the firmware, one instance per firmware width.
#pragma once

#include "image/types.h"

struct [[gnu::packed]] efi_service_record {
    u64 image_handle;
    u64 system_table;
    u64 allocate_pool;
    u64 allocate_pages;
    u64 get_memory_map;
    u64 free_pool;
    u64 free_pages;
    u64 locate_handle;
    u64 handle_protocol;
    u64 exit_boot_services;
    u64 console_out;
    u64 call_routine;      // offset of the calling routine in the part until an entry makes it absolute
    u8 firmware_is_64bit;  // 1: 64-bit firmware; 0: 32-bit firmware
};
KORVU_FIELD_AT(efi_service_record, image_handle, 0x00);
KORVU_FIELD_AT(efi_service_record, system_table, 0x08);
KORVU_FIELD_AT(efi_service_record, allocate_pool, 0x10);
KORVU_FIELD_AT(efi_service_record, allocate_pages, 0x18);
KORVU_FIELD_AT(efi_service_record, get_memory_map, 0x20);
KORVU_FIELD_AT(efi_service_record, free_pool, 0x28);
KORVU_FIELD_AT(efi_service_record, free_pages, 0x30);
KORVU_FIELD_AT(efi_service_record, locate_handle, 0x38);
KORVU_FIELD_AT(efi_service_record, handle_protocol, 0x40);
KORVU_FIELD_AT(efi_service_record, exit_boot_services, 0x48);
KORVU_FIELD_AT(efi_service_record, console_out, 0x50);
KORVU_FIELD_AT(efi_service_record, call_routine, 0x58);
KORVU_FIELD_AT(efi_service_record, firmware_is_64bit, 0x60);
static_assert(sizeof(efi_service_record) == 0x61);

extern "C" {
// The two instances, back to back in the part's initialised data: the 32-bit record first. The 32-bit
// entry reads the low half of the first record's image_handle: non-zero only on the 32-bit handover road.
// The entries (efi/entries.S) write image_handle and system_table and make call_routine absolute.
extern efi_service_record efi_service_records[2];

// The record the entry prepared (initialised data, 0 in the image; written by the entries).
extern u64 active_service_record;
// Written by efi_fill_service_record (zeroed data area).
extern u64 current_service_record;
extern u64 current_system_table;
}
static_assert(sizeof(efi_service_records) == 2 * 0x61);

constexpr u32 efi_record_32bit = 0;
constexpr u32 efi_record_64bit = 1;

// The record of the last fill.
efi_service_record* efi_active_record();

// Makes the record the current one and completes it from its system table: console output and the eight
// boot services. False, with no field written, when the system table's signature is wrong. The fill reads
// the tables through the firmware-call seam (efi/firmware_call.h), which stands on the records and the
// accessor above: it lives in efi/service_record_fill.cpp.
bool efi_fill_service_record(efi_service_record* record);
