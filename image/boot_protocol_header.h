// The boot protocol header: file offsets 0x1f1 to 0x267 of the image and the same offsets of the block.
#pragma once

#include "image/types.h"

// Offset of the header in the image file and in the boot parameter block.
constexpr u32 protocol_header_offset = 0x1f1;

struct [[gnu::packed]] boot_protocol_header {
    u8 setup_sector_count;              // 0x1f1
    u16 header_word_1f2;                // 0x1f2
    u32 protected_part_paragraphs;      // 0x1f4
    u16 reserved_1f8;                   // 0x1f8
    u16 video_mode_request;             // 0x1fa
    u16 header_word_1fc;                // 0x1fc
    u16 boot_signature;                 // 0x1fe
    u8 setup_entry_jump[2];             // 0x200
    u8 header_magic[4];                 // 0x202
    u16 protocol_version;               // 0x206
    u32 real_mode_exit_hook;            // 0x208
    u16 header_word_20c;                // 0x20c
    u16 version_string_offset;          // 0x20e
    u8 header_byte_210;                 // 0x210
    u8 startup_flags;                   // 0x211
    u16 legacy_command_line_bound;      // 0x212
    u32 protected_entry_address;        // 0x214
    u32 initrd_address;                 // 0x218
    u32 initrd_size;                    // 0x21c
    u32 reserved_220;                   // 0x220
    u16 setup_heap_end;                 // 0x224
    u8 header_byte_226;                 // 0x226
    u8 header_byte_227;                 // 0x227
    u32 command_line_address;           // 0x228
    u32 initrd_highest_address;         // 0x22c
    u32 load_alignment;                 // 0x230
    u8 header_byte_234;                 // 0x234
    u8 header_byte_235;                 // 0x235
    u16 image_capabilities;             // 0x236
    u32 header_word_238;                // 0x238
    u32 header_word_23c;                // 0x23c
    u64 header_quad_240;                // 0x240
    u32 payload_start;                  // 0x248
    u32 payload_bytes;                  // 0x24c
    u64 linked_record_list;             // 0x250
    u64 preferred_load_address;         // 0x258
    u32 memory_needed;                  // 0x260
    u32 firmware_entry_offset;          // 0x264
};

#define KORVU_HEADER_AT(field, offset) KORVU_FIELD_AT(boot_protocol_header, field, (offset) - protocol_header_offset)
KORVU_HEADER_AT(setup_sector_count, 0x1f1);
KORVU_HEADER_AT(header_word_1f2, 0x1f2);
KORVU_HEADER_AT(protected_part_paragraphs, 0x1f4);
KORVU_HEADER_AT(reserved_1f8, 0x1f8);
KORVU_HEADER_AT(video_mode_request, 0x1fa);
KORVU_HEADER_AT(header_word_1fc, 0x1fc);
KORVU_HEADER_AT(boot_signature, 0x1fe);
KORVU_HEADER_AT(setup_entry_jump, 0x200);
KORVU_HEADER_AT(header_magic, 0x202);
KORVU_HEADER_AT(protocol_version, 0x206);
KORVU_HEADER_AT(real_mode_exit_hook, 0x208);
KORVU_HEADER_AT(header_word_20c, 0x20c);
KORVU_HEADER_AT(version_string_offset, 0x20e);
KORVU_HEADER_AT(header_byte_210, 0x210);
KORVU_HEADER_AT(startup_flags, 0x211);
KORVU_HEADER_AT(legacy_command_line_bound, 0x212);
KORVU_HEADER_AT(protected_entry_address, 0x214);
KORVU_HEADER_AT(initrd_address, 0x218);
KORVU_HEADER_AT(initrd_size, 0x21c);
KORVU_HEADER_AT(reserved_220, 0x220);
KORVU_HEADER_AT(setup_heap_end, 0x224);
KORVU_HEADER_AT(header_byte_226, 0x226);
KORVU_HEADER_AT(header_byte_227, 0x227);
KORVU_HEADER_AT(command_line_address, 0x228);
KORVU_HEADER_AT(initrd_highest_address, 0x22c);
KORVU_HEADER_AT(load_alignment, 0x230);
KORVU_HEADER_AT(header_byte_234, 0x234);
KORVU_HEADER_AT(header_byte_235, 0x235);
KORVU_HEADER_AT(image_capabilities, 0x236);
KORVU_HEADER_AT(header_word_238, 0x238);
KORVU_HEADER_AT(header_word_23c, 0x23c);
KORVU_HEADER_AT(header_quad_240, 0x240);
KORVU_HEADER_AT(payload_start, 0x248);
KORVU_HEADER_AT(payload_bytes, 0x24c);
KORVU_HEADER_AT(linked_record_list, 0x250);
KORVU_HEADER_AT(preferred_load_address, 0x258);
KORVU_HEADER_AT(memory_needed, 0x260);
KORVU_HEADER_AT(firmware_entry_offset, 0x264);
#undef KORVU_HEADER_AT
static_assert(sizeof(boot_protocol_header) == 0x77);

// startup_flags bits.
constexpr u8 startup_flag_image_bit0 = 0x01;      // set in the image, read by no stage
constexpr u8 startup_flag_bit1 = 0x02;            // cleared by decompress_kernel on every road
constexpr u8 startup_flag_keep_segments = 0x40;   // the 32-bit entry keeps the loader's segments and IF
constexpr u8 startup_flag_heap_end_valid = 0x80;  // the loader filled setup_heap_end

// image_capabilities bit read by the PE road.
constexpr u16 image_capability_initrd_above_ceiling = 0x02;

// The legacy command-line form inside the loaded setup segment.
constexpr u16 legacy_command_line_signature = 0xa33f;
constexpr u32 legacy_command_line_signature_offset = 0x20;
constexpr u32 legacy_command_line_offset_offset = 0x22;
