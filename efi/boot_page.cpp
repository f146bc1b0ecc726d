// efi_build_boot_page: the block, the command line and the initrd files on the PE road.
#include "efi/boot_page.h"

#include "efi/boot_services.h"
#include "efi/command_line.h"
#include "efi/console_out.h"
#include "efi/firmware_call.h"
#include "efi/memory.h"
#include "efi/option_files.h"
#include "image/image_layout.h"
#include "runtime/bytes.h"

namespace {

// The fields the PE road sets below the copied part of the header.
constexpr u16 pe_header_word_1f2 = 1;
// The block is zeroed first and the image's header bytes are copied next, so these values are
// stored last and the copied bytes cannot replace them.
constexpr u16 pe_video_mode_request = 0xffff;
constexpr u16 pe_boot_signature = 0xaa55;
constexpr u8 pe_header_byte_210 = 0x21;

// As a ceiling, all ones excludes no address the loader could pick; the second initrd attempt
// passes it in place of initrd_highest_address.
constexpr u64 no_ceiling = ~u64(0);

// The block holds 64-bit values as two 32-bit fields: 0x123456789 gives 0x23456789 here and 0x1
// from high_half.
u32 low_half(u64 value) { return static_cast<u32>(value); }
u32 high_half(u64 value) { return static_cast<u32>(value >> 32); }

}  // namespace

bool efi_part_below_4gib(u64 part_address) {
    if (part_address < boot_page_ceiling) return true;
    efi_console_out_ascii("Image loaded at or above 4 GiB\n");
    return false;
}

boot_parameter_block* efi_build_boot_page(efi_service_record* record) {
    if (!efi_fill_service_record(record)) return nullptr;  // no console to report on

    u64 loaded_image = 0;
    if (efi_failed(efi_handle_protocol(record->image_handle, efi_loaded_image_protocol_guid, &loaded_image))) {
        efi_console_out_ascii("Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        return nullptr;
    }
    // The entry code records the part's run address in the block's 32 bits, and efi_main moves the part
    // from there.
    const u64 image_base = efi_member(loaded_image, efi_table::loaded_image_image_base);
    if (!efi_part_below_4gib(image_base + protected_part_file_offset)) return nullptr;

    u64 area = 0;
    if (efi_failed(efi_alloc_first_fit_within(boot_page_area_size, 1, 0, boot_page_ceiling, &area))) {
        efi_console_out_ascii("Failed to alloc lowmem for boot params\n");
        return nullptr;
    }
    fill_range(physical<u8>(area), 0, boot_page_area_size);
    auto* block = physical<boot_parameter_block>(area);
    copy_bytes(reinterpret_cast<u8*>(block) + boot_page_header_copy_start,
               physical<u8>(image_base + boot_page_header_copy_start), boot_page_header_copy_size);
    boot_protocol_header& header = block->protocol_header;
    header.header_word_1f2 = pe_header_word_1f2;
    header.video_mode_request = pe_video_mode_request;
    header.boot_signature = pe_boot_signature;
    header.header_byte_210 = pe_header_byte_210;

    s32 length = 0;
    const u64 command_line = efi_command_line_to_utf8(loaded_image, &length);
    if (command_line == 0) {
        efi_release_pages(boot_page_area_size, area);
        return nullptr;
    }
    header.command_line_address = low_half(command_line);
    block->command_line_address_high = high_half(command_line);
    header.initrd_address = 0;
    header.initrd_size = 0;

    const char* text = physical<const char>(command_line);
    u64 initrd = 0;
    u64 initrd_size = 0;
    efi_status status = efi_apply_efi_option(text);
    if (status == efi_success) {
        status = efi_load_option_files(loaded_image, text, boot_page_initrd_option, header.initrd_highest_address,
                                       &initrd, &initrd_size);
        if (status != efi_success && (header.image_capabilities & image_capability_initrd_above_ceiling)) {
            efi_console_out_ascii("Trying to load files to higher address\n");
            status = efi_load_option_files(loaded_image, text, boot_page_initrd_option, no_ceiling, &initrd,
                                           &initrd_size);
        }
    }
    if (status != efi_success) {
        efi_release_pages(static_cast<u64>(length), command_line);
        efi_release_pages(boot_page_area_size, area);
        return nullptr;
    }
    header.initrd_address = low_half(initrd);
    header.initrd_size = low_half(initrd_size);
    block->initrd_address_high = high_half(initrd);
    block->initrd_size_high = high_half(initrd_size);
    return block;
}
