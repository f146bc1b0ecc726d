// The constants of the records, the layout, the header values and the processor facts of image/ that
// assembly, linker scripts and the Python tests use.
#include "image/boot_parameter_block.h"
#include "image/boot_protocol_header.h"
#include "image/exported_constants.h"
#include "image/gzip.h"
#include "image/header_values.h"
#include "image/image_layout.h"
#include "image/x86.h"

namespace {

// The header magic (boot_protocol_magic) as the little-endian u32 that a loader compares.
constexpr u32 boot_protocol_magic_word() {
    u32 word = 0;
    for (int i = 3; i >= 0; --i) word = word << 8 | boot_protocol_magic[i];
    return word;
}

constexpr u16 setup_entry_jump_word() {
    const boot_protocol_header h = header_image_values();
    return static_cast<u16>(h.setup_entry_jump[0] | h.setup_entry_jump[1] << 8);
}

// The offset of a header field in the file, which is also its offset in the block.
#define HEADER_FIELD(name, field) {name, protocol_header_offset + offsetof(boot_protocol_header, field)}

KORVU_EXPORTED_CONSTANTS(image) = {
    // The file, the protected-mode part and its entry slots.
    {"SECTOR_SIZE", sector_size},
    {"SETUP_SECTOR_COUNT", setup_sector_count},
    {"PROTECTED_PART_FILE_OFFSET", protected_part_file_offset},
    {"KERNEL_LINK_BASE", kernel_link_base},
    {"ENTRY_32BIT", entry_32bit_offset},
    {"EFI_LOADER_ENTRY_32", efi_loader_entry_32_offset},
    {"ENTRY_64BIT", entry_64bit_offset},
    {"EFI_IMAGE_ENTRY", efi_image_entry_offset},
    {"EFI_LOADER_RESUME", efi_loader_resume_offset},
    {"MOVE_IMAGE_UP", move_image_up_offset},
    {"EFI_LOADER_ENTRY_64", efi_loader_entry_64_offset},
    {"ENTRY_CODE_END", entry_code_end_offset},
    {"STUB_HEAP_SIZE", stub_heap_size},
    {"STUB_STACK_SIZE", stub_stack_size},
    {"PAGE_SIZE", page_size},
    {"IDENTITY_PAGE_TABLES_SIZE", identity_page_tables_size},
    {"IDENTITY_LEVEL2_ENTRIES", identity_level2_entries},
    {"LARGE_PAGE_SIZE", large_page_size},
    {"PAGE_TABLE_LINK_FLAGS", page_table_link_flags},
    {"LARGE_PAGE_ENTRY_FLAGS", large_page_entry_flags},
    {"SELECTOR_CODE", selector_code},
    {"SELECTOR_DATA", selector_data},
    {"SELECTOR_TSS", selector_tss},

    // The setup segment.
    {"BOOT_SECTOR_STUB_END", boot_sector_stub_end},
    {"BOOT_SECTOR_MESSAGE", boot_sector_message_offset},
    {"LEGACY_COMMAND_LINE_SIGNATURE", legacy_command_line_signature_offset},
    {"SETUP_ENTRY", setup_entry_offset},
    {"SETUP_LOADED_END", setup_loaded_end},
    {"SETUP_SEGMENT_SIZE", setup_segment_size},
    {"SETUP_STACK_ROOM", setup_stack_room},
    {"SETUP_VERSION_TEXT_CAPACITY", setup_version_text_capacity},
    {"SETUP_END_SIGNATURE", setup_end_signature},

    // Processor facts.
    {"DESCRIPTOR_CODE64", descriptor_code64},
    {"DESCRIPTOR_DATA", descriptor_data},
    {"DESCRIPTOR_TSS", descriptor_tss},
    {"DESCRIPTOR_REGISTER_SIZE_32", descriptor_register_size_32},
    {"DESCRIPTOR_REGISTER_SIZE_64", descriptor_register_size_64},
    {"MSR_EFER", msr_efer},
    {"EFER_LONG_MODE_ENABLE_BIT", efer_long_mode_enable_bit},
    {"CR0_PROTECTION_ENABLE", cr0_protection_enable},
    {"CR0_PAGING", cr0_paging},
    {"CR4_PAE", cr4_pae},
    {"CR4_LA57", cr4_la57},
    {"CR4_CET", cr4_cet},

    // boot_parameter_block's own fields.
    {"BLOCK_SIZE", sizeof(boot_parameter_block)},
    {"BLOCK_FIRMWARE_INFO", offsetof(boot_parameter_block, firmware_info)},
    {"BLOCK_ENTRY_STACK_TOP", entry_stack_top_offset},
    {"BLOCK_RAW_COPY_MARKER", offsetof(boot_parameter_block, raw_copy_marker)},
    {"BLOCK_PROTOCOL_HEADER", offsetof(boot_parameter_block, protocol_header)},
    {"DISPLAY_KIND_EFI_FRAMEBUFFER", display_kind_efi_framebuffer},

    // boot_protocol_header's fields, in the file and in the block.
    {"HEADER_SIZE", sizeof(boot_protocol_header)},
    {"HEADER_END", protocol_header_offset + sizeof(boot_protocol_header)},
    HEADER_FIELD("HEADER_SETUP_SECTOR_COUNT", setup_sector_count),
    HEADER_FIELD("HEADER_PROTECTED_PART_PARAGRAPHS", protected_part_paragraphs),
    HEADER_FIELD("HEADER_BOOT_SIGNATURE", boot_signature),
    HEADER_FIELD("HEADER_SETUP_ENTRY_JUMP", setup_entry_jump),
    HEADER_FIELD("HEADER_MAGIC", header_magic),
    HEADER_FIELD("HEADER_PROTOCOL_VERSION", protocol_version),
    HEADER_FIELD("HEADER_STARTUP_FLAGS", startup_flags),
    HEADER_FIELD("HEADER_PROTECTED_ENTRY_ADDRESS", protected_entry_address),
    HEADER_FIELD("HEADER_SETUP_HEAP_END", setup_heap_end),
    HEADER_FIELD("HEADER_COMMAND_LINE_ADDRESS", command_line_address),
    HEADER_FIELD("HEADER_LOAD_ALIGNMENT", load_alignment),
    HEADER_FIELD("HEADER_PAYLOAD_START", payload_start),
    HEADER_FIELD("HEADER_PAYLOAD_BYTES", payload_bytes),
    HEADER_FIELD("HEADER_MEMORY_NEEDED", memory_needed),

    // The header's values and flags.
    {"BOOT_PROTOCOL_MAGIC", boot_protocol_magic_word()},
    {"BOOT_PROTOCOL_VERSION", boot_protocol_version},
    {"BOOT_SIGNATURE", header_image_values().boot_signature},
    {"SETUP_ENTRY_JUMP", setup_entry_jump_word()},
    {"IMAGE_LOAD_ALIGNMENT", image_load_alignment},
    {"STARTUP_FLAG_IMAGE_BIT0", startup_flag_image_bit0},
    {"STARTUP_FLAG_KEEP_SEGMENTS", startup_flag_keep_segments},
    {"STARTUP_FLAG_HEAP_END_VALID", startup_flag_heap_end_valid},

    // The payload's gzip member.
    {"GZIP_ID1", gzip_id1},
    {"GZIP_ID2", gzip_id2},
    {"GZIP_METHOD_DEFLATE", gzip_method_deflate},
    {"GZIP_HEADER_BYTES", gzip_header_bytes},
    {"GZIP_TRAILER_BYTES", gzip_trailer_bytes},
};

}  // namespace
