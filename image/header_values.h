// The boot protocol header as the image carries it. Fields that depend on the build's sizes and on the
// payload are left 0 here and filled by the image builder.
#pragma once

#include "image/boot_protocol_header.h"
#include "image/image_layout.h"

constexpr u16 boot_protocol_version = 0x020d;
constexpr u8 boot_protocol_magic[4] = {'H', 'd', 'r', 'S'};
constexpr u32 image_load_alignment = 0x200000;
constexpr u64 image_preferred_load_address = kernel_link_base;

constexpr boot_protocol_header header_image_values() {
    boot_protocol_header h{};
    h.setup_sector_count = setup_sector_count;
    h.header_word_1f2 = 1;
    h.video_mode_request = 0xffff;
    h.boot_signature = 0xaa55;
    h.setup_entry_jump[0] = 0xeb;  // jmp short to 0x268
    h.setup_entry_jump[1] = 0x66;
    for (int i = 0; i < 4; ++i) h.header_magic[i] = boot_protocol_magic[i];
    h.protocol_version = boot_protocol_version;
    h.header_word_20c = 0x1000;
    h.startup_flags = startup_flag_image_bit0;
    h.legacy_command_line_bound = 0x8000;
    h.protected_entry_address = 0x100000;
    h.initrd_highest_address = 0x7fffffff;
    h.load_alignment = image_load_alignment;
    h.header_byte_234 = 1;
    h.header_byte_235 = 21;  // log2(load_alignment)
    h.image_capabilities = 0x1f;
    h.header_word_238 = 0x7ff;
    h.preferred_load_address = image_preferred_load_address;
    h.firmware_entry_offset = efi_loader_entry_32_offset;
    return h;
}

static_assert(image_load_alignment == 1u << 21);
// The setup entry jump lands on the setup's entry: the jump's end (0x202) plus its displacement.
static_assert(0x202 + 0x66 == setup_entry_offset);
static_assert(protocol_header_offset + sizeof(boot_protocol_header) == setup_entry_offset);
