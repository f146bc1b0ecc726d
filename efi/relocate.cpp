// efi_relocate_kernel: the preferred address when the firmware grants it, else the first fit of the map.
#include "efi/relocate.h"

#include "efi/boot_services.h"
#include "efi/console_out.h"
#include "efi/firmware_call.h"
#include "efi/memory.h"
#include "runtime/bytes.h"

namespace {

// Once both bounds hold, the subtraction cannot wrap as address + size could: from 0xfff00000,
// 0x100000 bytes remain, so a size of 0x100000 still fits and ends exactly at 4 GiB.
bool fits_window(u64 address, u64 size) {
    return address >= efi_relocation_floor && address <= efi_relocation_ceiling &&
           size <= efi_relocation_ceiling - address;
}

// The bytes to reserve for a part placed at address: from the part to the end of the kernel's memory
// image, which begins at the output address the extractor derives from the part's address. An output
// address below the part (an alignment that is no power of two) gives the part's own alloc_size bytes.
// Returns 0 when that end does not fit in 64 bits.
u64 reservation_size(u64 address, u64 alloc_size, u64 alignment) {
    const u64 output = efi_output_address(address, alignment);
    const u64 lead = output > address ? output - address : 0;
    u64 size;
    return __builtin_add_overflow(lead, alloc_size, &size) ? 0 : size;
}

}  // namespace

u64 efi_output_address(u64 run, u64 alignment) {
    const u64 aligned = (run + alignment - 1) & (u64(0) - alignment);
    return aligned < kernel_link_base ? kernel_link_base : aligned;
}

efi_status efi_relocate_kernel(u64* address, u64 image_size, u64 alloc_size, u64 preferred, u64 alignment) {
    if (image_size == 0 || address == nullptr || alloc_size == 0 || image_size > alloc_size ||
        efi_page_count_wraps(alloc_size)) {
        return efi_invalid_parameter;
    }

    // At the preferred address the part keeps its place and the kernel runs from the next aligned
    // address: the reservation reaches from the part to the end of the kernel's memory image.
    u64 target = preferred;
    const u64 preferred_size = reservation_size(preferred, alloc_size, alignment);
    const bool preferred_granted = preferred_size != 0 && fits_window(preferred, preferred_size) &&
                                   !efi_failed(efi_allocate_pages_at(preferred, efi_page_count(preferred_size)));
    if (!preferred_granted) {
        // An aligned place is its own output address: alloc_size bytes from there cover the kernel's image.
        const efi_status status = efi_alloc_first_fit_within(alloc_size, alignment, efi_relocation_floor,
                                                             efi_relocation_ceiling, &target);
        if (efi_failed(status)) {
            efi_console_out_ascii("EFI stub: ERROR: Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }

    copy_bytes(physical<u8>(target), physical<u8>(*address), image_size);
    *address = target;
    return efi_success;
}
