// The output of the firmware console (ConOut's OutputString), the EFI stub's only message channel.
#include "efi/console_out.h"

#include "efi/firmware_call.h"

efi_status efi_console_out_utf16(const u16* text) {
    const u64 console = efi_active_record()->console_out;
    return efi_call(efi_member(console, efi_table::text_output_string), console, efi_address(text));
}

void efi_console_out_ascii(const char* text) {
    for (const char* p = text; *p != 0; ++p) {
        if (*p == '\n') {
            const u16 carriage_return[2] = {0x000d, 0};
            efi_console_out_utf16(carriage_return);
        }
        const u16 unit[2] = {efi_widen_byte(*p), 0};
        efi_console_out_utf16(unit);
    }
}
