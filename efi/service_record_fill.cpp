// The fill of a firmware service record from its system table, read through the firmware-call seam at the
// record's own width.
#include "efi/firmware_call.h"
#include "efi/service_record.h"
#include "efi/uefi.h"

bool efi_fill_service_record(efi_service_record* record) {
    current_service_record = efi_address(record);
    current_system_table = record->system_table;
    if (efi_load<u64>(record->system_table) != efi_system_table_signature) return false;

    record->console_out = efi_member(record, record->system_table, efi_table::system_con_out);
    const u64 services = efi_member(record, record->system_table, efi_table::system_boot_services);
    record->allocate_pool = efi_member(record, services, efi_table::boot_allocate_pool);
    record->allocate_pages = efi_member(record, services, efi_table::boot_allocate_pages);
    record->get_memory_map = efi_member(record, services, efi_table::boot_get_memory_map);
    record->free_pool = efi_member(record, services, efi_table::boot_free_pool);
    record->free_pages = efi_member(record, services, efi_table::boot_free_pages);
    record->locate_handle = efi_member(record, services, efi_table::boot_locate_handle);
    record->handle_protocol = efi_member(record, services, efi_table::boot_handle_protocol);
    record->exit_boot_services = efi_member(record, services, efi_table::boot_exit_boot_services);
    return true;
}
