// The boot parameter block and the records it carries, handed from the front end to the extractor and the kernel.
#pragma once

#include "image/boot_protocol_header.h"
#include "image/types.h"

// The first 64 bytes of the block: text-mode state (BIOS road) or framebuffer geometry (EFI roads).
struct [[gnu::packed]] screen_description {
    u8 cursor_column;             // 0x00
    u8 cursor_row;                // 0x01
    u16 memory_kib_above_1m_88h;  // 0x02
    u16 video_page;               // 0x04
    u8 video_mode;                // 0x06
    u8 text_columns;              // 0x07
    u8 cursor_flags;              // 0x08
    u8 unused_09;                 // 0x09
    u16 ega_info;                 // 0x0a
    u8 unused_0c[2];              // 0x0c
    u8 text_rows;                 // 0x0e
    u8 display_kind;              // 0x0f
    u16 character_height;         // 0x10
    u16 framebuffer_width;        // 0x12
    u16 framebuffer_height;       // 0x14
    u16 framebuffer_depth;        // 0x16
    u32 framebuffer_base;         // 0x18
    u32 framebuffer_size;         // 0x1c
    u8 unused_20[4];              // 0x20
    u16 framebuffer_line_bytes;   // 0x24
    u8 red_bits;                  // 0x26
    u8 red_shift;                 // 0x27
    u8 green_bits;                // 0x28
    u8 green_shift;               // 0x29
    u8 blue_bits;                 // 0x2a
    u8 blue_shift;                // 0x2b
    u8 reserved_bits;             // 0x2c
    u8 reserved_shift;            // 0x2d
    u8 unused_2e[4];              // 0x2e
    u16 framebuffer_word_32;      // 0x32
    u8 unused_34[2];              // 0x34
    u32 framebuffer_flags;        // 0x36
    u8 unused_3a[6];              // 0x3a
};
KORVU_FIELD_AT(screen_description, cursor_column, 0x00);
KORVU_FIELD_AT(screen_description, cursor_row, 0x01);
KORVU_FIELD_AT(screen_description, memory_kib_above_1m_88h, 0x02);
KORVU_FIELD_AT(screen_description, video_page, 0x04);
KORVU_FIELD_AT(screen_description, video_mode, 0x06);
KORVU_FIELD_AT(screen_description, text_columns, 0x07);
KORVU_FIELD_AT(screen_description, cursor_flags, 0x08);
KORVU_FIELD_AT(screen_description, ega_info, 0x0a);
KORVU_FIELD_AT(screen_description, text_rows, 0x0e);
KORVU_FIELD_AT(screen_description, display_kind, 0x0f);
KORVU_FIELD_AT(screen_description, character_height, 0x10);
KORVU_FIELD_AT(screen_description, framebuffer_width, 0x12);
KORVU_FIELD_AT(screen_description, framebuffer_height, 0x14);
KORVU_FIELD_AT(screen_description, framebuffer_depth, 0x16);
KORVU_FIELD_AT(screen_description, framebuffer_base, 0x18);
KORVU_FIELD_AT(screen_description, framebuffer_size, 0x1c);
KORVU_FIELD_AT(screen_description, framebuffer_line_bytes, 0x24);
KORVU_FIELD_AT(screen_description, red_bits, 0x26);
KORVU_FIELD_AT(screen_description, red_shift, 0x27);
KORVU_FIELD_AT(screen_description, green_bits, 0x28);
KORVU_FIELD_AT(screen_description, green_shift, 0x29);
KORVU_FIELD_AT(screen_description, blue_bits, 0x2a);
KORVU_FIELD_AT(screen_description, blue_shift, 0x2b);
KORVU_FIELD_AT(screen_description, reserved_bits, 0x2c);
KORVU_FIELD_AT(screen_description, reserved_shift, 0x2d);
KORVU_FIELD_AT(screen_description, framebuffer_word_32, 0x32);
KORVU_FIELD_AT(screen_description, framebuffer_flags, 0x36);
static_assert(sizeof(screen_description) == 64);

// display_kind written on the EFI roads when a GOP or UGA display was described.
constexpr u8 display_kind_efi_framebuffer = 0x70;
// display_kind written by the setup for a VGA adapter.
constexpr u8 display_kind_vga = 1;
// video_mode that selects the monochrome text buffer.
constexpr u8 video_mode_monochrome = 7;

// Firmware facts written by exit_boot on every EFI road.
struct [[gnu::packed]] firmware_info_area {
    u8 loader_signature[4];  // "EL64" or "EL32"
    u32 system_table_low;
    u32 descriptor_size;
    u32 descriptor_version;
    u32 memory_map_low;
    u32 memory_map_size;
    u32 system_table_high;
    u32 memory_map_high;
};
KORVU_FIELD_AT(firmware_info_area, loader_signature, 0x00);
KORVU_FIELD_AT(firmware_info_area, system_table_low, 0x04);
KORVU_FIELD_AT(firmware_info_area, descriptor_size, 0x08);
KORVU_FIELD_AT(firmware_info_area, descriptor_version, 0x0c);
KORVU_FIELD_AT(firmware_info_area, memory_map_low, 0x10);
KORVU_FIELD_AT(firmware_info_area, memory_map_size, 0x14);
KORVU_FIELD_AT(firmware_info_area, system_table_high, 0x18);
KORVU_FIELD_AT(firmware_info_area, memory_map_high, 0x1c);
static_assert(sizeof(firmware_info_area) == 32);

// One memory range in E820 numbering.
struct [[gnu::packed]] memory_range_entry {
    u64 base_address;
    u64 range_length;
    u32 range_type;
};
KORVU_FIELD_AT(memory_range_entry, base_address, 0);
KORVU_FIELD_AT(memory_range_entry, range_length, 8);
KORVU_FIELD_AT(memory_range_entry, range_type, 16);
static_assert(sizeof(memory_range_entry) == 20);

enum : u32 {
    range_type_usable = 1,
    range_type_reserved = 2,
    range_type_acpi_reclaimable = 3,
    range_type_acpi_nvs = 4,
    range_type_unusable = 5,
    range_type_persistent = 7,
};

// A record of the list headed by the header's linked_record_list.
struct [[gnu::packed]] linked_record {
    u64 next_record;
    u32 record_type;
    u32 record_length;  // bytes of record_data
    u8 record_data[];
};
KORVU_FIELD_AT(linked_record, next_record, 0);
KORVU_FIELD_AT(linked_record, record_type, 8);
KORVU_FIELD_AT(linked_record, record_length, 12);
KORVU_FIELD_AT(linked_record, record_data, 16);
static_assert(sizeof(linked_record) == 16);

enum : u32 {
    record_type_range_overflow = 1,
    record_type_pci_rom = 3,
};

// Memory ranges beyond the 128 that the block holds (record_type 1).
struct [[gnu::packed]] range_overflow_record {
    u64 next_record;
    u32 record_type;
    u32 record_length;  // (total ranges - 128) * 20
    memory_range_entry extra_ranges[];
};
KORVU_FIELD_AT(range_overflow_record, extra_ranges, sizeof(linked_record));
static_assert(sizeof(range_overflow_record) == sizeof(linked_record));

// One PCI option ROM (record_type 3); record_length = rom_image_size + 48.
struct [[gnu::packed]] pci_rom_record {
    u64 next_record;
    u32 record_type;
    u32 record_length;
    u16 vendor;
    u16 devid;
    u8 padding[4];
    u64 rom_image_size;
    u64 segment_number;
    u64 bus_number;
    u64 device_number;
    u64 function_number;
    u8 rom_bytes[];
};
KORVU_FIELD_AT(pci_rom_record, vendor, 16);
KORVU_FIELD_AT(pci_rom_record, devid, 18);
KORVU_FIELD_AT(pci_rom_record, padding, 20);
KORVU_FIELD_AT(pci_rom_record, rom_image_size, 24);
KORVU_FIELD_AT(pci_rom_record, segment_number, 32);
KORVU_FIELD_AT(pci_rom_record, bus_number, 40);
KORVU_FIELD_AT(pci_rom_record, device_number, 48);
KORVU_FIELD_AT(pci_rom_record, function_number, 56);
KORVU_FIELD_AT(pci_rom_record, rom_bytes, 64);
static_assert(sizeof(pci_rom_record) == 64);

constexpr u32 memory_range_capacity = 128;

struct [[gnu::packed]] boot_parameter_block {
    screen_description screen;                           // 0x000
    u8 reserved_40[20];                                  // 0x040
    u8 unused_054[12];                                   // 0x054
    u32 performance_state_info[4];                       // 0x060
    u8 unused_070[48];                                   // 0x070
    u8 system_configuration[16];                         // 0x0a0
    u8 unused_0b0[16];                                   // 0x0b0
    u32 initrd_address_high;                             // 0x0c0
    u32 initrd_size_high;                                // 0x0c4
    u32 command_line_address_high;                       // 0x0c8
    u8 unused_0cc[244];                                  // 0x0cc
    firmware_info_area firmware_info;                    // 0x1c0
    u32 memory_kib_above_1m;                             // 0x1e0
    u32 entry_stack_slot;                                // 0x1e4
    u8 memory_range_count;                               // 0x1e8
    u8 unused_1e9[2];                                    // 0x1e9
    u8 keyboard_flags;                                   // 0x1eb
    u8 unused_1ec[3];                                    // 0x1ec
    u8 raw_copy_marker;                                  // 0x1ef
    u8 unused_1f0;                                       // 0x1f0
    boot_protocol_header protocol_header;                // 0x1f1
    u8 unused_268[104];                                  // 0x268
    memory_range_entry memory_ranges[memory_range_capacity];  // 0x2d0
    u8 unused_cd0[816];                                  // 0xcd0
};
KORVU_FIELD_AT(boot_parameter_block, screen, 0x000);
KORVU_FIELD_AT(boot_parameter_block, reserved_40, 0x040);
KORVU_FIELD_AT(boot_parameter_block, unused_054, 0x054);
KORVU_FIELD_AT(boot_parameter_block, performance_state_info, 0x060);
KORVU_FIELD_AT(boot_parameter_block, unused_070, 0x070);
KORVU_FIELD_AT(boot_parameter_block, system_configuration, 0x0a0);
KORVU_FIELD_AT(boot_parameter_block, unused_0b0, 0x0b0);
KORVU_FIELD_AT(boot_parameter_block, initrd_address_high, 0x0c0);
KORVU_FIELD_AT(boot_parameter_block, initrd_size_high, 0x0c4);
KORVU_FIELD_AT(boot_parameter_block, command_line_address_high, 0x0c8);
KORVU_FIELD_AT(boot_parameter_block, unused_0cc, 0x0cc);
KORVU_FIELD_AT(boot_parameter_block, firmware_info, 0x1c0);
KORVU_FIELD_AT(boot_parameter_block, memory_kib_above_1m, 0x1e0);
KORVU_FIELD_AT(boot_parameter_block, entry_stack_slot, 0x1e4);
KORVU_FIELD_AT(boot_parameter_block, memory_range_count, 0x1e8);
KORVU_FIELD_AT(boot_parameter_block, keyboard_flags, 0x1eb);
KORVU_FIELD_AT(boot_parameter_block, raw_copy_marker, 0x1ef);
KORVU_FIELD_AT(boot_parameter_block, protocol_header, protocol_header_offset);
KORVU_FIELD_AT(boot_parameter_block, unused_268, 0x268);
KORVU_FIELD_AT(boot_parameter_block, memory_ranges, 0x2d0);
KORVU_FIELD_AT(boot_parameter_block, unused_cd0, 0xcd0);
static_assert(sizeof(boot_parameter_block) == 4096);

// The block's stack slot used by the 32-bit entries: the stack pointer is set to its end.
constexpr u32 entry_stack_top_offset = offsetof(boot_parameter_block, entry_stack_slot) + 4;
static_assert(entry_stack_top_offset == 0x1e8);
