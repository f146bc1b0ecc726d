// The few UEFI definitions the EFI stub uses: status codes, GUIDs, memory types, and the byte offsets of
// the table members it reads on 64-bit and on 32-bit firmware (UEFI Specification 2.10: 4.3 system table,
// 7 boot services, 9.1 loaded image, 12.4 simple text output, 12.9 graphics output, 13.4 simple file
// system, 13.5 file protocol and EFI_FILE_INFO, 14.4 PCI I/O).
#pragma once

#include "image/types.h"

using efi_status = u64;

// Statuses in their 64-bit form; the mixed-mode calling routine widens a 32-bit status to the same values.
constexpr efi_status efi_success = 0;
constexpr efi_status efi_error_bit = u64(1) << 63;
constexpr efi_status efi_invalid_parameter = efi_error_bit | 2;
constexpr efi_status efi_unsupported = efi_error_bit | 3;
constexpr efi_status efi_buffer_too_small = efi_error_bit | 5;
constexpr efi_status efi_device_error = efi_error_bit | 7;
constexpr efi_status efi_out_of_resources = efi_error_bit | 9;
constexpr efi_status efi_not_found = efi_error_bit | 14;
constexpr efi_status efi_end_of_file = efi_error_bit | 31;

constexpr bool efi_failed(efi_status status) { return (status & efi_error_bit) != 0; }

struct [[gnu::packed]] efi_guid {
    u32 data1;
    u16 data2;
    u16 data3;
    u8 data4[8];
};
static_assert(sizeof(efi_guid) == 16);

constexpr efi_guid efi_graphics_output_protocol_guid = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
constexpr efi_guid efi_uga_draw_protocol_guid = {
    0x982c298b, 0xf4fa, 0x41cb, {0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}};
constexpr efi_guid efi_pci_io_protocol_guid = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
constexpr efi_guid efi_console_out_device_guid = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr efi_guid efi_loaded_image_protocol_guid = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid efi_simple_file_system_protocol_guid = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid efi_file_info_guid = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// "IBI SYST", the first eight bytes of the system table.
constexpr u64 efi_system_table_signature = 0x5453595320494249;

// Memory types, allocation and search types.
constexpr u32 efi_loader_data = 2;
constexpr u32 efi_conventional_memory = 7;
constexpr u32 efi_persistent_memory = 14;
constexpr u32 efi_allocate_address = 2;
constexpr u32 efi_locate_by_protocol = 2;
constexpr u64 efi_file_mode_read = 1;

// EFI_MEMORY_DESCRIPTOR (the same layout on both widths); the firmware's stride may exceed its size.
struct [[gnu::packed]] efi_memory_descriptor {
    u32 type;
    u32 padding;
    u64 physical_start;
    u64 virtual_start;
    u64 number_of_pages;
    u64 attribute;
};
KORVU_FIELD_AT(efi_memory_descriptor, physical_start, 8);
KORVU_FIELD_AT(efi_memory_descriptor, number_of_pages, 24);
KORVU_FIELD_AT(efi_memory_descriptor, attribute, 32);
static_assert(sizeof(efi_memory_descriptor) == 40);
constexpr u64 efi_memory_write_back = 0x8;  // Attribute bit EFI_MEMORY_WB

constexpr u64 efi_page_size = 4096;

// A member's byte offset in a firmware table: on 64-bit firmware (8-byte pointers) and on 32-bit firmware.
struct efi_offset {
    u16 wide;
    u16 narrow;
};

namespace efi_table {
constexpr efi_offset system_con_out{0x40, 0x2c};
constexpr efi_offset system_boot_services{0x60, 0x3c};

constexpr efi_offset boot_allocate_pages{0x28, 0x20};
constexpr efi_offset boot_free_pages{0x30, 0x24};
constexpr efi_offset boot_get_memory_map{0x38, 0x28};
constexpr efi_offset boot_allocate_pool{0x40, 0x2c};
constexpr efi_offset boot_free_pool{0x48, 0x30};
constexpr efi_offset boot_handle_protocol{0x98, 0x58};
constexpr efi_offset boot_locate_handle{0xb0, 0x64};
constexpr efi_offset boot_exit_boot_services{0xe8, 0x80};

constexpr efi_offset text_output_string{0x08, 0x04};

// EFI_LOADED_IMAGE_PROTOCOL (LoadOptionsSize is a u32 on both widths).
constexpr efi_offset loaded_image_device_handle{0x18, 0x0c};
constexpr efi_offset loaded_image_load_options_size{0x30, 0x18};
constexpr efi_offset loaded_image_load_options{0x38, 0x1c};
constexpr efi_offset loaded_image_image_base{0x40, 0x20};

// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL (its Revision is a u64 on both widths) and EFI_FILE_PROTOCOL.
constexpr efi_offset file_system_open_volume{0x08, 0x08};
constexpr efi_offset file_open{0x08, 0x08};
constexpr efi_offset file_close{0x10, 0x0c};
constexpr efi_offset file_read{0x20, 0x14};
constexpr efi_offset file_get_info{0x40, 0x24};
// EFI_FILE_INFO: FileSize (u64) follows the u64 Size of the record.
constexpr u64 file_info_file_size = 0x08;

// EFI_GRAPHICS_OUTPUT_PROTOCOL and its mode structure.
constexpr efi_offset gop_query_mode{0, 0};
constexpr efi_offset gop_mode{24, 12};
constexpr u32 gop_mode_current = 4;  // u32 Mode, on both widths
constexpr efi_offset gop_mode_frame_buffer_base{24, 16};
// EFI_UGA_DRAW_PROTOCOL.
constexpr efi_offset uga_get_mode{0, 0};

// EFI_PCI_IO_PROTOCOL.
constexpr efi_offset pci_read{0x30, 0x18};
constexpr efi_offset pci_get_location{0x70, 0x38};
constexpr efi_offset pci_attributes{0x78, 0x3c};
constexpr efi_offset pci_rom_size{0x90, 0x48};  // u64 on both widths
constexpr efi_offset pci_rom_image{0x98, 0x50};
}  // namespace efi_table

// EFI_GRAPHICS_OUTPUT_MODE_INFORMATION: one layout on both widths.
struct [[gnu::packed]] efi_graphics_mode_information {
    u32 version;
    u32 horizontal_resolution;
    u32 vertical_resolution;
    u32 pixel_format;
    u32 red_mask;
    u32 green_mask;
    u32 blue_mask;
    u32 reserved_mask;
    u32 pixels_per_scan_line;
};
KORVU_FIELD_AT(efi_graphics_mode_information, horizontal_resolution, 4);
KORVU_FIELD_AT(efi_graphics_mode_information, pixel_format, 12);
KORVU_FIELD_AT(efi_graphics_mode_information, red_mask, 16);
KORVU_FIELD_AT(efi_graphics_mode_information, pixels_per_scan_line, 32);

constexpr u32 efi_pixel_red_green_blue_reserved = 0;
constexpr u32 efi_pixel_blue_green_red_reserved = 1;
constexpr u32 efi_pixel_bit_mask = 2;

constexpr u32 efi_pci_io_width_uint16 = 1;
constexpr u32 efi_pci_io_attribute_operation_get = 0;
