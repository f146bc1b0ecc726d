// exit_boot and efi_convert_memory_map: end the boot services on a fresh map, then describe memory to
// the kernel in E820 numbering.
#include "efi/exit_boot.h"

#include "efi/boot_services.h"
#include "efi/console_out.h"
#include "efi/firmware_call.h"
#include "efi/memory.h"
#include "efi/record_list.h"

namespace {

// Ends the firmware's boot services and rewrites its last memory map as the block's range table.
// exit_boot fetches a map, makes sure there is a buffer for ranges the block cannot hold, records
// the map in firmware_info and asks the firmware to exit, starting over when the map may have
// changed. The conversion then runs without any firmware service and finds the map through
// firmware_info alone. The overflow buffer therefore has to be allocated, and large enough, before
// the exit.
constexpr u64 overflow_entry_size = sizeof(memory_range_entry);
constexpr u64 overflow_head_size = sizeof(range_overflow_record);

// E820 type of each UEFI memory type 0 to 14; higher types have no entry.
constexpr u8 range_type_of[efi_persistent_memory + 1] = {
    range_type_reserved,          // EfiReservedMemoryType
    range_type_usable,            // EfiLoaderCode
    range_type_usable,            // EfiLoaderData
    range_type_usable,            // EfiBootServicesCode
    range_type_usable,            // EfiBootServicesData
    range_type_reserved,          // EfiRuntimeServicesCode
    range_type_reserved,          // EfiRuntimeServicesData
    range_type_usable,            // EfiConventionalMemory
    range_type_unusable,          // EfiUnusableMemory
    range_type_acpi_reclaimable,  // EfiACPIReclaimMemory
    range_type_acpi_nvs,          // EfiACPIMemoryNVS
    range_type_reserved,          // EfiMemoryMappedIO
    range_type_reserved,          // EfiMemoryMappedIOPortSpace
    range_type_reserved,          // EfiPalCode
    range_type_persistent,        // EfiPersistentMemory
};

// Both the allocation and the later capacity check use this formula, so they agree on the head in
// front of the entries.
u64 overflow_bytes(u64 ranges_beyond_block) { return ranges_beyond_block * overflow_entry_size + overflow_head_size; }

void record_firmware_info(boot_parameter_block* block, const efi_service_record* record, u64 map, u64 map_size,
                          u64 descriptor_size, u32 descriptor_version) {
    firmware_info_area& info = block->firmware_info;
    // The signature tells the kernel which width of firmware tables it will find; its four
    // characters are stored without a NUL.
    const char* signature = record->firmware_is_64bit ? "EL64" : "EL32";
    for (int i = 0; i < 4; ++i) info.loader_signature[i] = static_cast<u8>(signature[i]);
    info.system_table_low = static_cast<u32>(current_system_table);
    info.descriptor_size = static_cast<u32>(descriptor_size);
    info.descriptor_version = descriptor_version;
    info.memory_map_low = static_cast<u32>(map);
    info.memory_map_size = static_cast<u32>(map_size);
    info.system_table_high = static_cast<u32>(current_system_table >> 32);
    info.memory_map_high = static_cast<u32>(map >> 32);
}

exit_boot_result fail_with_services() {
    efi_console_out_ascii("exit_boot() failed!\n");
    return exit_boot_result::failed_with_services;
}

}  // namespace

// Each pass of the loop fetches a new map into a new buffer, and each pass that does not exit
// successfully frees it. The map of the successful pass stays, because firmware_info points to it.
exit_boot_result exit_boot(boot_parameter_block* block) {
    const efi_service_record* record = efi_active_record();
    u64 overflow = 0;
    u64 overflow_size = 0;
    u64 overflow_capacity = 0;
    bool refused_once = false;
    for (;;) {
        u64 map = 0, map_size = 0, descriptor_size = 0, key = 0;
        u32 descriptor_version = 0;
        if (efi_failed(efi_fetch_memory_map(&map, &map_size, &descriptor_size, &descriptor_version, &key))) {
            return fail_with_services();
        }
        // Divides by the size the firmware reports, which may be larger than the descriptor
        // structure known here.
        const u64 n = map_size / descriptor_size;

        // Room for the ranges beyond the block's 128 while the allocator still exists; the allocation may
        // change the map, so the map is fetched again.
        if (n > overflow_capacity && n > memory_range_capacity) {
            if (overflow != 0) {
                efi_free_pool(overflow);
                overflow = 0;
            }
            // Counts descriptors, not final ranges: merging and skipping can only lower the
            // number, so 130 descriptors need room for at most 2 entries beyond the block.
            overflow_size = overflow_bytes(n - memory_range_capacity);
            if (efi_failed(efi_allocate_pool(overflow_size, &overflow))) {
                efi_free_pool(map);
                return fail_with_services();
            }
            efi_free_pool(map);
            // Ends the repetition: the next map passes unless it holds more than n descriptors, in
            // which case a larger buffer replaces this one.
            overflow_capacity = n;
            continue;
        }

        // Written on each attempt, so that after a refusal the block describes the newer map and
        // not the freed one.
        record_firmware_info(block, record, map, map_size, descriptor_size, descriptor_version);
        // The key belongs to the map just fetched, and the firmware refuses it once the map has
        // changed. Nothing that allocates or frees may come between the fetch and this call.
        if (!efi_failed(efi_call(record->exit_boot_services, record->image_handle, key))) break;
        efi_free_pool(map);
        // One refusal is answered with a fresh map and key; a second one is final.
        if (refused_once) return fail_with_services();
        refused_once = true;
        overflow_capacity = n;
    }
    return efi_convert_memory_map(block, overflow, overflow_size) ? exit_boot_result::done
                                                                   : exit_boot_result::failed_after_exit;
}

bool efi_convert_memory_map(boot_parameter_block* block, u64 overflow, u64 overflow_size) {
    block->memory_kib_above_1m = 0x8000;
    const firmware_info_area& info = block->firmware_info;
    // Guards the division below.
    if (info.descriptor_size == 0) return false;
    const u32 n = info.memory_map_size / info.descriptor_size;
    const u64 map = (u64(info.memory_map_high) << 32) | info.memory_map_low;

    u32 count = 0;
    memory_range_entry* previous = nullptr;
    memory_range_entry* out = block->memory_ranges;
    for (u32 i = 0; i < n; ++i) {
        // Steps by the firmware's descriptor size: with 48 bytes, descriptor 2 is read at map +
        // 96. Using the structure's own size would drift off the entries when the firmware's are
        // larger.
        const auto d = efi_load<efi_memory_descriptor>(map + u32(i * info.descriptor_size));
        u64 end;
        // Types without an E820 number, and ranges whose size wraps, give no entry and end no merge run.
        if (d.type > efi_persistent_memory || !efi_descriptor_end(d, &end)) continue;
        // The check above keeps the index within 0 to 14, the table's 15 entries.
        const u32 type = range_type_of[d.type];
        const u64 length = end - d.physical_start;

        // Merges only with the entry written last, so adjacent ranges have to follow each other in
        // the map. Usable memory at 0x1000 of length 0x2000, then at 0x3000 of length 0x1000,
        // becomes one entry at 0x1000 of length 0x3000.
        if (previous && previous->range_type == type &&
            previous->base_address + previous->range_length == d.physical_start) {
            previous->range_length += length;
            continue;
        }
        // Reached with exactly 128 entries written and one more to store, so the output moves to
        // the overflow buffer once. previous still points at the block's last entry until then,
        // which lets later ranges merge into it.
        if (count == memory_range_capacity) {
            // Assumes that every remaining descriptor, this one included, needs an entry: with n =
            // 200 and i = 150 there must be room for 50. No further check is needed after this
            // one.
            if (overflow == 0 || overflow_bytes(n - i) > overflow_size) return false;
            out = physical<range_overflow_record>(overflow)->extra_ranges;
        }
        *out = {d.physical_start, length, type};
        previous = out++;
        ++count;
    }

    if (count > memory_range_capacity) {
        auto* record = physical<range_overflow_record>(overflow);
        record->next_record = 0;
        record->record_type = record_type_range_overflow;
        // Covers the entries only, without the record's head.
        record->record_length = static_cast<u32>((count - memory_range_capacity) * overflow_entry_size);
        // Linked after the block's current last record, so records already in the chain stay
        // reachable.
        efi_append_record(block, efi_last_record(block), overflow);
        // The block's own count stops at 128; the remaining ranges are found through the linked
        // record.
        block->memory_range_count = static_cast<u8>(memory_range_capacity);
    } else {
        block->memory_range_count = static_cast<u8>(count);
    }
    return true;
}
