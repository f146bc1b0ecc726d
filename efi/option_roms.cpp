// efi_collect_option_roms: copy every PCI option ROM into a record behind those already in the list.
#include "efi/option_roms.h"

#include "efi/boot_services.h"
#include "efi/console_out.h"
#include "efi/firmware_call.h"
#include "efi/record_list.h"
#include "runtime/bytes.h"

namespace {

// The ROM bytes start right behind this head, so a record takes the head plus RomSize.
constexpr u64 rom_record_head = sizeof(pci_rom_record);
// The record's allocation (RomSize + 64) must fit a 32-bit natural word and its record_length
// (RomSize + 48) 32 bits: a larger RomSize would wrap both.
constexpr u64 largest_rom_size = 0xffffffffu - rom_record_head;

u64 field(u64 record, u64 offset) { return record + offset; }

// Fills and links one record for the device behind pci_io, when it has a ROM image that can be copied.
void record_rom(boot_parameter_block* block, u64* last, u64 pci_io) {
    u64 attributes = 0;
    const u64 attributes_call = efi_member(pci_io, efi_table::pci_attributes);
    // The 64-bit Attributes argument travels as two words on 32-bit firmware.
    const efi_status status =
        efi_firmware_is_64bit()
            ? efi_call(attributes_call, pci_io, efi_pci_io_attribute_operation_get, 0, efi_address(&attributes))
            : efi_call(attributes_call, pci_io, efi_pci_io_attribute_operation_get, 0, 0, efi_address(&attributes));
    if (efi_failed(status)) return;

    const u64 rom_image = efi_member(pci_io, efi_table::pci_rom_image);
    // RomSize is 64 bits wide on 32-bit firmware too, so it is loaded as a full u64 from the
    // member's address.
    const u64 rom_size = efi_load<u64>(efi_member_address(pci_io, efi_table::pci_rom_size));
    if (rom_image == 0 || rom_size == 0) return;

    u64 record = 0;
    // The limit is tested first, so the addition is reached only when it fits: the largest
    // accepted size, 0xffffffbf, plus 64 gives 0xffffffff.
    if (rom_size > largest_rom_size || efi_failed(efi_allocate_pool(rom_size + rom_record_head, &record))) {
        efi_console_out_ascii("Failed to alloc mem for rom\n");
        return;
    }
    auto* rom = physical<pci_rom_record>(record);
    // 32-bit firmware stores GetLocation's results as 32-bit words. Clearing the head first makes
    // any part of a wider field that it leaves untouched read as 0. This must come before the
    // assignments below, which it would otherwise erase.
    if (!efi_firmware_is_64bit()) fill_range(rom, 0, rom_record_head);
    rom->record_type = record_type_pci_rom;
    // The length leaves out the linked_record header: a ROM of 0x10000 bytes gives 0x10000 + 64 -
    // 16 = 0x10030.
    rom->record_length = static_cast<u32>(rom_size + rom_record_head - sizeof(linked_record));
    // The new record ends the list, as efi_append_record requires.
    rom->next_record = 0;
    rom->rom_image_size = rom_size;

    const u64 pci_read = efi_member(pci_io, efi_table::pci_read);
    // One 16-bit read at configuration offset 0 gives the vendor ID; the next one, at offset 2,
    // gives the device ID. Both go straight into the record.
    if (efi_failed(efi_call(pci_read, pci_io, efi_pci_io_width_uint16, 0, 1,
                            field(record, offsetof(pci_rom_record, vendor))))) {
        efi_console_out_ascii("Failed to read rom->vendor\n");
        efi_free_pool(record);
        return;
    }
    if (efi_failed(efi_call(pci_read, pci_io, efi_pci_io_width_uint16, 2, 1,
                            field(record, offsetof(pci_rom_record, devid))))) {
        efi_console_out_ascii("Failed to read rom->devid\n");
        efi_free_pool(record);
        return;
    }
    if (efi_failed(efi_call(efi_member(pci_io, efi_table::pci_get_location), pci_io,
                            field(record, offsetof(pci_rom_record, segment_number)),
                            field(record, offsetof(pci_rom_record, bus_number)),
                            field(record, offsetof(pci_rom_record, device_number)),
                            field(record, offsetof(pci_rom_record, function_number))))) {
        efi_free_pool(record);
        return;
    }
    copy_bytes(physical<u8>(field(record, offsetof(pci_rom_record, rom_bytes))), physical<u8>(rom_image), rom_size);

    // The record is linked only once it is complete, so every failure above can free it without
    // touching the list.
    efi_append_record(block, *last, record);
    *last = record;
}

}  // namespace

void efi_collect_option_roms(boot_parameter_block* block) {
    u64 size = 0;
    u64 handles = 0;
    efi_status status = efi_locate_handles(efi_pci_io_protocol_guid, &size, 0);
    if (status == efi_buffer_too_small) {
        if (efi_failed(efi_allocate_pool(size, &handles))) {
            efi_console_out_ascii("Failed to alloc mem for pci_handle\n");
            return;
        }
        status = efi_locate_handles(efi_pci_io_protocol_guid, &size, handles);
    }
    if (status != efi_success) {
        if (handles != 0) efi_free_pool(handles);
        return;
    }
    // A size query that answers success has handed back no list, whatever size it reports: no ROMs.
    if (handles == 0) return;

    u64 last = efi_last_record(block);
    const u64 count = efi_handle_count(size);
    u64 pci_io = 0;
    for (u64 i = 0; i < count; ++i) {
        if (efi_failed(efi_handle_protocol(efi_handle_at(handles, i), efi_pci_io_protocol_guid, &pci_io)) ||
            pci_io == 0) {
            continue;
        }
        record_rom(block, &last, pci_io);
    }
    efi_free_pool(handles);
}
