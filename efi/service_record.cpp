// The two firmware service records as the image carries them, and the accessor of the current one.
#include "efi/service_record.h"

#include "efi/calling_routines.h"

extern "C" {
// All fields 0 but the calling routine (its link-time offset in the part) and the width.
[[gnu::section(".data.efi_service_records"), gnu::used]] efi_service_record efi_service_records[2] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, reinterpret_cast<u64>(&efi_call_mixed32), 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, reinterpret_cast<u64>(&efi_call_native64), 1},
};

u64 current_service_record;
u64 current_system_table;
}

// Null until the first fill, because the global starts as zero; after a failed fill it is the
// record whose signature did not match.
efi_service_record* efi_active_record() { return reinterpret_cast<efi_service_record*>(current_service_record); }
