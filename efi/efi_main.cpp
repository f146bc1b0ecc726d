// efi_main: framebuffer, option ROMs, kernel_gdt buffers, the move, exit_boot, then the hand-over state.
#include "efi/efi_main.h"

#include "efi/boot_page.h"
#include "efi/boot_services.h"
#include "efi/console_out.h"
#include "efi/exit_boot.h"
#include "efi/firmware_call.h"
#include "efi/framebuffer.h"
#include "efi/memory.h"
#include "efi/option_roms.h"
#include "efi/relocate.h"
#include "image/image_layout.h"
#include "image/x86.h"
#include "platform/processor.h"
#include "runtime/bytes.h"

namespace {

// The 10-byte operand of LGDT in 64-bit mode: limit, then base.
struct [[gnu::packed]] descriptor_register {
    u16 limit;
    u64 base;
};
// Without the packing, base would sit at offset 8 instead of 2 and LGDT would load a wrong table
// address.
static_assert(sizeof(descriptor_register) == descriptor_register_size_64);

constexpr u64 kernel_gdt_alignment = 8;

// Calls the firmware console, so it may be used only while boot services are still on.
boot_parameter_block* fail() {
    efi_console_out_ascii("efi_main() failed!\n");
    return nullptr;
}

void fill_kernel_gdt(u64 gdt) {
    fill_range(physical<u8>(gdt), 0, kernel_gdt_limit);
    // A selector with its low three bits clear equals its entry's byte offset, so 0x10 addresses
    // entry 2. The entries not stored here stay zero from the fill.
    efi_store(gdt + selector_code, kernel_gdt_code);
    efi_store(gdt + selector_data, kernel_gdt_data);
    efi_store(gdt + selector_tss, kernel_gdt_tss);
}

}  // namespace

boot_parameter_block* efi_main(efi_service_record* record, boot_parameter_block* block) {
    if (!efi_fill_service_record(record)) return nullptr;  // no console to report on
    // A loader's part at or above 4 GiB has only the low half of its address in protected_entry_address,
    // from which the move would copy and the entry code would continue.
    if (!efi_part_below_4gib(efi_part_address())) return fail();
    efi_probe_framebuffer(&block->screen);
    efi_collect_option_roms(block);

    u64 descriptor = 0;
    if (efi_failed(efi_allocate_pool(sizeof(descriptor_register), &descriptor))) {
        efi_console_out_ascii("Failed to alloc mem for gdt structure\n");
        return fail();
    }
    auto* gdt_register = physical<descriptor_register>(descriptor);
    gdt_register->limit = kernel_gdt_limit;
    u64 gdt = 0;
    if (efi_failed(efi_alloc_first_fit(gdt_register->limit, kernel_gdt_alignment, &gdt))) {
        efi_console_out_ascii("Failed to alloc mem for gdt\n");
        return fail();
    }
    gdt_register->base = gdt;

    boot_protocol_header& header = block->protocol_header;
    if (header.preferred_load_address != header.protected_entry_address) {
        u64 address = header.protected_entry_address;
        const efi_status status = efi_relocate_kernel(&address, efi_part_copy_size(), header.memory_needed,
                                                      header.preferred_load_address, header.load_alignment);
        if (efi_failed(status)) {
            efi_console_out_ascii("efi_relocate_kernel() failed!\n");
            return fail();
        }
        header.preferred_load_address = header.protected_entry_address;
        header.protected_entry_address = static_cast<u32>(address);
    }

    const exit_boot_result left = exit_boot(block);
    if (left == exit_boot_result::failed_with_services) return fail();
    if (left == exit_boot_result::failed_after_exit) return nullptr;  // the firmware console is gone

    fill_kernel_gdt(gdt);
    cpu_clear_interrupt_flag();
    cpu_load_descriptor_table(descriptor);
    return block;
}
