// The VESA driver: the text modes that the VESA BIOS Extension lists, and setting one of them (VBE 2.0
// core functions 4F00h, 4F01h and 4F02h).
#include "setup/video_drivers.h"

#include "platform/real_mode.h"
#include "setup/bytes.h"
#include "setup/setup_memory.h"
#include "setup/video_mode.h"

u8 vbe_controller_info[256];
u8 vbe_mode_info[256];

namespace {

constexpr u16 vbe_controller_information = 0x4f00;  // ES:DI = buffer
constexpr u16 vbe_mode_information = 0x4f01;        // CX = mode, ES:DI = buffer
constexpr u16 vbe_set_mode = 0x4f02;                // BX = mode
constexpr u16 vbe_success = 0x004f;

// Controller information: signature, version word, far pointer (offset, segment) to the mode numbers.
constexpr u32 vbe_signature = 0x41534556;  // "VESA"
constexpr u16 vbe_first_listing_version = 0x0102;
constexpr u32 controller_version = 4;
constexpr u32 controller_mode_list_offset = 0x0e;
constexpr u32 controller_mode_list_segment = 0x10;
constexpr u16 mode_list_end = 0xffff;
constexpr u16 vbe_mode_number_limit = 0xfe00;  // numbers above 0x1ff are not offered

// Mode information: attributes (bit 0 supported, bit 2 TTY output, bit 4 graphics) and the resolution,
// in characters for a text mode.
constexpr u32 mode_attributes = 0;
constexpr u32 mode_x_resolution = 0x12;
constexpr u32 mode_y_resolution = 0x14;
constexpr u16 attributes_tested = 0x15;
constexpr u16 attributes_text_mode = 0x05;

u16 info_word(const u8* buffer, u32 offset) { return u16(buffer[offset] | buffer[offset + 1] << 8); }

// 4F01h into a zeroed vbe_mode_info: true when the mode is a supported text mode with TTY output.
bool text_mode_information(u16 mode) {
    fill_range(vbe_mode_info, 0, sizeof vbe_mode_info);
    bios_register_block& r = fresh_video_registers(vbe_mode_information);
    r.cx = mode;
    r.di = near_offset(vbe_mode_info);
    call_bios(bios_video);
    return r.ax == vbe_success && (info_word(vbe_mode_info, mode_attributes) & attributes_tested) == attributes_text_mode;
}

}  // namespace

int vesa_list_text_modes() {
    video_drivers[DRIVER_VESA].mode_list = heap_list_start();
    // The first four bytes are zero (no "VBE2" request): the firmware returns the 256-byte form.
    bios_register_block& r = fresh_video_registers(vbe_controller_information);
    r.di = near_offset(vbe_controller_info);
    call_bios(bios_video);
    u32 signature;
    copy_bytes(&signature, vbe_controller_info, 4);
    if (r.ax != vbe_success || signature != vbe_signature ||
        info_word(vbe_controller_info, controller_version) < vbe_first_listing_version)
        return 0;

    const u16 segment = info_word(vbe_controller_info, controller_mode_list_segment);
    int count = 0;
    // Up to the terminator, but never past the end of the list's segment.
    for (u32 at = info_word(vbe_controller_info, controller_mode_list_offset); at <= 0xfffe; at += 2) {
        const u16 mode = far_read16(segment, u16(at));
        if (mode == mode_list_end) break;
        if (heap_list_full()) break;
        if (mode & vbe_mode_number_limit) continue;
        if (!text_mode_information(mode)) continue;
        heap_list_add(u16(MODE_VESA_FIRST + mode), info_word(vbe_mode_info, mode_x_resolution),
                      info_word(vbe_mode_info, mode_y_resolution));
        ++count;
    }
    return count;
}

int vesa_apply_mode(const video_mode_entry& entry) {
    const u16 mode = u16(entry.mode_id - MODE_VESA_FIRST);
    if (!text_mode_information(mode)) return -1;
    if (video_call(vbe_set_mode, mode) != vbe_success) return -1;
    forced_columns = entry.mode_columns;
    forced_rows = entry.mode_rows;
    screen_restore_pending = 1;
    return 0;
}
