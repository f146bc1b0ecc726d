// efi_probe_framebuffer and efi_fill_pixel_layout: describe the display the firmware set up, set nothing.
#include "efi/framebuffer.h"

#include "efi/boot_services.h"
#include "efi/firmware_call.h"
#include "runtime/bytes.h"

namespace {

// Describes the display that the firmware has already set up, so that the kernel can draw on it.
// The probe clears the description, looks for graphics output (GOP) handles, and falls back to the
// older UGA protocol when these give nothing usable. Both scans keep the first display that
// answers and let a preferred one replace it: a console device for GOP, a PCI device for UGA.
// Pixel formats and channel masks are turned into bit counts and shifts for the description.
struct channel {
    u8 bits;
    u8 shift;
};

// The run of set bits from a mask's lowest set bit.
channel channel_of(u32 mask) {
    // Handled apart because the count of trailing zeros is undefined for 0; an absent channel gets
    // no bits.
    if (mask == 0) return {0, 0};
    const u8 shift = static_cast<u8>(__builtin_ctz(mask));
    u8 bits = 0;
    // Stops at the first clear bit: 0x00ff0000 gives shift 16 and 8 bits, and 0xf0f0 gives shift 4
    // and only 4 bits.
    for (u32 m = mask >> shift; m & 1; m >>= 1) ++bits;
    return {bits, shift};
}

void set_channels(screen_description* d, channel red, channel green, channel blue, channel reserved) {
    d->red_bits = red.bits;
    d->red_shift = red.shift;
    d->green_bits = green.bits;
    d->green_shift = green.shift;
    d->blue_bits = blue.bits;
    d->blue_shift = blue.shift;
    d->reserved_bits = reserved.bits;
    d->reserved_shift = reserved.shift;
}

// What the GOP scan records from the handle it takes.
struct gop_display {
    u16 width;
    u16 height;
    u32 pixel_format;
    efi_channel_masks masks;
    u32 pixels_per_scan_line;
    // Holds the low 32 bits of the firmware's 64-bit frame buffer address.
    u32 base;
};

// The handle list of a protocol whose size query reported *list_size; 0 when the pool allocation or the
// listing fails (the list is released then). *list_size becomes the listing's size.
u64 list_handles(const efi_guid& protocol, u64* list_size) {
    u64 list = 0;
    if (efi_failed(efi_allocate_pool(*list_size, &list))) return 0;
    if (efi_failed(efi_locate_handles(protocol, list_size, list))) {
        efi_free_pool(list);
        return 0;
    }
    return list;
}

// The middle value stands for a listing that succeeded but is shorter than one handle; the probe
// then ends without trying UGA, unlike after try_uga.
enum class gop_result { described, no_whole_handle, try_uga };

gop_result describe_gop(screen_description* d, u64 list_size) {
    const u64 list = list_handles(efi_graphics_output_protocol_guid, &list_size);
    if (list == 0) return gop_result::try_uga;

    const u64 count = efi_handle_count(list_size);
    gop_display taken_display{};
    bool taken = false;
    u64 gop = 0;
    for (u64 i = 0; i < count; ++i) {
        const u64 handle = efi_handle_at(list, i);
        // A handle that fails here or at the mode query is passed over, and the scan goes on with
        // the next one.
        if (efi_failed(efi_handle_protocol(handle, efi_graphics_output_protocol_guid, &gop))) continue;
        u64 console = 0;
        // Only the presence of the protocol on the handle counts; the returned interface is not
        // used.
        const bool is_console =
            !efi_failed(efi_handle_protocol(handle, efi_console_out_device_guid, &console));

        const u64 mode = efi_member(gop, efi_table::gop_mode);
        u64 info_size = 0;
        u64 info = 0;
        // Asks for the mode that is current, so the display is described and not switched.
        const efi_status status = efi_call(efi_member(gop, efi_table::gop_query_mode), gop,
                                           efi_load<u32>(mode + efi_table::gop_mode_current), efi_address(&info_size),
                                           efi_address(&info));
        if (efi_failed(status)) continue;

        // With three working handles of which the second is the console, the first is taken, the
        // second replaces it, and the third is never looked at.
        if (!taken || is_console) {
            const auto m = efi_load<efi_graphics_mode_information>(info);
            taken_display = {static_cast<u16>(m.horizontal_resolution),
                             static_cast<u16>(m.vertical_resolution),
                             m.pixel_format,
                             {m.red_mask, m.green_mask, m.blue_mask, m.reserved_mask},
                             m.pixels_per_scan_line,
                             static_cast<u32>(efi_load<u64>(efi_member_address(mode, efi_table::gop_mode_frame_buffer_base)))};
            taken = true;
            if (is_console) break;
        }
    }

    if (taken) {
        d->display_kind = display_kind_efi_framebuffer;
        d->framebuffer_width = taken_display.width;
        d->framebuffer_height = taken_display.height;
        d->framebuffer_word_32 = 1;
        d->framebuffer_base = taken_display.base;
        // Needs framebuffer_width to be set already, because the layout without linear pixels
        // derives its line length from it.
        efi_fill_pixel_layout(d, taken_display.pixels_per_scan_line, taken_display.masks, taken_display.pixel_format);
        d->framebuffer_flags |= 1;
        // Comes after the layout call, which sets the line length: 1080 lines of 7680 bytes give
        // 8294400.
        d->framebuffer_size = u32(d->framebuffer_height) * u32(d->framebuffer_line_bytes);
    }
    efi_free_pool(list);
    if (taken) return gop_result::described;
    // Handles that exist but gave no usable mode lead on to UGA.
    return count == 0 ? gop_result::no_whole_handle : gop_result::try_uga;
}

void describe_uga(screen_description* d) {
    u64 list_size = 0;
    // A size query with no buffer answers "too small" exactly when there are handles to list; any
    // other status leaves the description as it is.
    if (efi_locate_handles(efi_uga_draw_protocol_guid, &list_size, 0) != efi_buffer_too_small) return;
    const u64 list = list_handles(efi_uga_draw_protocol_guid, &list_size);
    if (list == 0) return;

    const u64 count = efi_handle_count(list_size);
    u32 width = 0, height = 0;
    bool taken = false;
    u64 uga = 0;
    for (u64 i = 0; i < count; ++i) {
        const u64 handle = efi_handle_at(list, i);
        if (efi_failed(efi_handle_protocol(handle, efi_uga_draw_protocol_guid, &uga))) continue;
        u64 pci_io = 0;
        // The status can be ignored because pci_io is cleared for each handle, so a value from an
        // earlier handle cannot count for this one.
        efi_handle_protocol(handle, efi_pci_io_protocol_guid, &pci_io);  // a PCI display when it is set
        const bool is_pci = pci_io != 0;

        u32 horizontal = 0, vertical = 0, depth = 0, refresh = 0;
        const efi_status status =
            efi_call(efi_member(uga, efi_table::uga_get_mode), uga, efi_address(&horizontal), efi_address(&vertical),
                     efi_address(&depth), efi_address(&refresh));
        if (efi_failed(status)) continue;

        if (!taken || is_pci) {
            width = horizontal;
            height = vertical;
            taken = true;
            if (is_pci) break;
        }
    }

    // Both stay 0 when no handle reported a mode, and the description then remains zeroed.
    if (width != 0 || height != 0) {
        d->display_kind = display_kind_efi_framebuffer;
        d->framebuffer_depth = 32;
        d->framebuffer_width = static_cast<u16>(width);
        d->framebuffer_height = static_cast<u16>(height);
        // Blue is the lowest byte, then green, red and reserved, the same layout as the blue-first
        // GOP format. No base address or line length is set on this path.
        set_channels(d, {8, 16}, {8, 8}, {8, 0}, {8, 24});
    }
    efi_free_pool(list);
}

}  // namespace

// Sets depth, line length and channels together. Lines are measured in pixels_per_scan_line, which
// may exceed the visible width, except in the last case.
void efi_fill_pixel_layout(screen_description* d, u32 pixels_per_scan_line, efi_channel_masks masks,
                           u32 pixel_format) {
    if (pixel_format == efi_pixel_red_green_blue_reserved || pixel_format == efi_pixel_blue_green_red_reserved) {
        d->framebuffer_depth = 32;
        d->framebuffer_line_bytes = static_cast<u16>(pixels_per_scan_line * 4);
        const bool red_first = pixel_format == efi_pixel_red_green_blue_reserved;
        // Only red and blue trade places between the two formats; green stays at bit 8 and
        // reserved at bit 24.
        set_channels(d, {8, u8(red_first ? 0 : 16)}, {8, 8}, {8, u8(red_first ? 16 : 0)}, {8, 24});
    } else if (pixel_format == efi_pixel_bit_mask) {
        const channel red = channel_of(masks.red), green = channel_of(masks.green), blue = channel_of(masks.blue),
                      reserved = channel_of(masks.reserved);
        // Reserved bits count towards the pixel size. Masks 0xf800, 0x07e0, 0x001f and 0 give 5 +
        // 6 + 5 + 0 = 16 bits, and 1024 pixels per line then make 2048 bytes.
        const u32 depth = u32(red.bits) + green.bits + blue.bits + reserved.bits;
        d->framebuffer_depth = static_cast<u16>(depth);
        d->framebuffer_line_bytes = static_cast<u16>(depth * pixels_per_scan_line / 8);
        set_channels(d, red, green, blue, reserved);
    } else {
        // PixelBltOnly and unknown formats: no linear framebuffer layout to describe.
        d->framebuffer_depth = 4;
        // Four bits per pixel put two pixels in a byte, so a width of 640 gives 320 bytes.
        d->framebuffer_line_bytes = static_cast<u16>(d->framebuffer_width >> 1);
        set_channels(d, {0, 0}, {0, 0}, {0, 0}, {0, 0});
    }
}

void efi_probe_framebuffer(screen_description* d) {
    // Everything the scans do not set must read as zero, including the whole description when no
    // display is found.
    fill_range(d, 0, sizeof *d);
    u64 list_size = 0;
    const efi_status status = efi_locate_handles(efi_graphics_output_protocol_guid, &list_size, 0);
    // Success with an empty buffer means there was nothing to list, and the probe ends here
    // without trying UGA.
    if (status == efi_success) return;
    // Any other failure of the query, such as no GOP handle at all, skips the scan and goes
    // straight to UGA.
    if (status == efi_buffer_too_small && describe_gop(d, list_size) != gop_result::try_uga) return;
    describe_uga(d);
}
