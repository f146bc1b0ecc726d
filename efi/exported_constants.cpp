// The constants of the EFI stub's firmware service records that its entries and the image checks use.
#include "efi/service_record.h"
#include "image/exported_constants.h"

namespace {

KORVU_EXPORTED_CONSTANTS(efi) = {
    {"EFI_RECORD_SIZE", sizeof(efi_service_record)},
    {"EFI_RECORD_IMAGE_HANDLE", offsetof(efi_service_record, image_handle)},
    {"EFI_RECORD_SYSTEM_TABLE", offsetof(efi_service_record, system_table)},
    {"EFI_RECORD_CALL_ROUTINE", offsetof(efi_service_record, call_routine)},
    {"EFI_RECORD_FIRMWARE_IS_64BIT", offsetof(efi_service_record, firmware_is_64bit)},
    {"EFI_RECORD_32BIT", efi_record_32bit * sizeof(efi_service_record)},
    {"EFI_RECORD_64BIT", efi_record_64bit * sizeof(efi_service_record)},
};

}  // namespace
