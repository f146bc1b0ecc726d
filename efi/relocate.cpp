// efi_relocate_kernel: the preferred address when the firmware grants it, else the first fit of the map.
#include "efi/relocate.h"

#include "efi/boot_services.h"
#include "efi/console.h"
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

}  // namespace

efi_status efi_relocate_kernel(u64* address, u64 image_size, u64 alloc_size, u64 preferred, u64 alignment) {
    if (image_size == 0 || address == nullptr || alloc_size == 0 || image_size > alloc_size ||
        efi_page_count_wraps(alloc_size)) {
        return efi_invalid_parameter;
    }

    u64 target = preferred;
    // A refusal here is no error, it only leads to the search below. The alignment is not applied
    // to the preferred address.
    const bool preferred_granted = fits_window(preferred, alloc_size) &&
                                   !efi_failed(efi_allocate_pages_at(preferred, efi_page_count(alloc_size)));
    if (!preferred_granted) {
        const efi_status status = efi_alloc_first_fit_within(alloc_size, alignment, efi_relocation_floor,
                                                             efi_relocation_ceiling, &target);
        if (efi_failed(status)) {
            efi_console_out_ascii("EFI stub: ERROR: Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }

    // The source is still read through *address, so the new value is stored only after the copy;
    // earlier returns leave *address unchanged.
    copy_bytes(physical<u8>(target), physical<u8>(*address), image_size);
    *address = target;
    return efi_success;
}
