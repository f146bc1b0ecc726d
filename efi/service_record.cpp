// The two firmware service records as the image carries them.
#include "efi/service_record.h"

namespace {
constexpr efi_service_record record_for_width(u8 firmware_is_64bit) {
    efi_service_record record{};
    record.firmware_is_64bit = firmware_is_64bit;
    return record;
}
}  // namespace

extern "C" {
[[gnu::section(".data.efi_service_records"), gnu::used]] efi_service_record efi_service_records[2] = {
    record_for_width(0), record_for_width(1)};
}
