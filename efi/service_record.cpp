// The two firmware service records as the image carries them, and their fill from the system table.
#include "efi/service_record.h"

#include "efi/firmware_call.h"
#include "efi/uefi.h"

extern "C" {
// All fields 0 but the calling routine (its link-time offset in the part) and the width.
[[gnu::section(".data.efi_service_records"), gnu::used]] efi_service_record efi_service_records[2] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, reinterpret_cast<u64>(&efi_call_mixed32), 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, reinterpret_cast<u64>(&efi_call_native64), 1},
};

u64 current_service_record;
u64 current_system_table;
}

bool efi_fill_service_record(efi_service_record* record) {
    // Both globals are set before the signature test, so a failed fill still leaves this record
    // current. The entry must have written system_table by now.
    current_service_record = efi_address(record);
    current_system_table = record->system_table;
    // The signature sits at offset 0 on both widths, so this read needs no offset pair.
    if (efi_load<u64>(record->system_table) != efi_system_table_signature) return false;

    record->console_out = efi_member(record->system_table, efi_table::system_con_out);
    // The eight services hang off this second table, whose address is read at 0x60 on 64-bit
    // firmware and at 0x3c on 32-bit.
    const u64 services = efi_member(record->system_table, efi_table::system_boot_services);
    record->allocate_pool = efi_member(services, efi_table::boot_allocate_pool);
    record->allocate_pages = efi_member(services, efi_table::boot_allocate_pages);
    record->get_memory_map = efi_member(services, efi_table::boot_get_memory_map);
    record->free_pool = efi_member(services, efi_table::boot_free_pool);
    record->free_pages = efi_member(services, efi_table::boot_free_pages);
    record->locate_handle = efi_member(services, efi_table::boot_locate_handle);
    record->handle_protocol = efi_member(services, efi_table::boot_handle_protocol);
    record->exit_boot_services = efi_member(services, efi_table::boot_exit_boot_services);
    return true;
}

// Null until the first fill, because the global starts as zero; after a failed fill it is the
// record whose signature did not match.
efi_service_record* efi_active_record() { return reinterpret_cast<efi_service_record*>(current_service_record); }
