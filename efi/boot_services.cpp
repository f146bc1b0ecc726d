// Thin wrappers of the boot services used in several places of the EFI stub.
#include "efi/boot_services.h"

#include "efi/firmware_call.h"

// Forwards each request to the firmware function whose address the active record holds and returns
// the firmware's status unchanged. Locating handles yields a packed list of natural words, which
// the last two helpers measure and index by the active firmware's word size.
efi_status efi_allocate_pool(u64 size, u64* address) {
    u64 buffer = 0;
    const efi_status status = efi_call(efi_active_record()->allocate_pool, efi_loader_data, size, efi_address(&buffer));
    if (!efi_failed(status)) *address = buffer;
    return status;
}

efi_status efi_free_pool(u64 address) { return efi_call(efi_active_record()->free_pool, address); }

efi_status efi_allocate_pages_at(u64 address, u64 pages) {
    u64 memory = address;  // EFI_PHYSICAL_ADDRESS: 64 bits on both widths
    return efi_call(efi_active_record()->allocate_pages, efi_allocate_address, efi_loader_data, pages,
                    efi_address(&memory));
}

efi_status efi_locate_handles(const efi_guid& protocol, u64* size, u64 buffer) {
    return efi_call(efi_active_record()->locate_handle, efi_locate_by_protocol, efi_address(&protocol), 0,
                    efi_address(size), buffer);
}

efi_status efi_handle_protocol(u64 handle, const efi_guid& protocol, u64* interface) {
    return efi_call(efi_active_record()->handle_protocol, handle, efi_address(&protocol), efi_address(interface));
}

// The stride follows the firmware's width: index 3 is read at list + 24 on 64-bit firmware and at
// list + 12 on 32-bit firmware.
u64 efi_handle_at(u64 list, u64 i) { return efi_load_word(list + i * efi_word_size()); }

u64 efi_handle_count(u64 size) { return size / efi_word_size(); }
