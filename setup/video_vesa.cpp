// The VESA driver: the text modes that the VESA BIOS Extension lists, and setting one of them (VBE 2.0
// core functions 4F00h, 4F01h and 4F02h).
#include "setup/video_drivers.h"

#include "platform/real_mode.h"
#include "setup/bytes.h"
#include "setup/setup_memory.h"
#include "setup/video_mode.h"

vbe_controller_information vbe_controller_info;
vbe_mode_information vbe_mode_info;

namespace {

constexpr u16 vbe_controller_information_call = 0x4f00;  // ES:DI = buffer
constexpr u16 vbe_mode_information_call = 0x4f01;        // CX = mode, ES:DI = buffer
constexpr u16 vbe_set_mode = 0x4f02;                     // BX = mode
constexpr u16 vbe_success = 0x004f;

constexpr u32 vbe_signature = 0x41534556;  // "VESA"
constexpr u16 vbe_first_listing_version = 0x0102;
constexpr u16 mode_list_end = 0xffff;
constexpr u16 vbe_mode_number_limit = 0xfe00;  // numbers above 0x1ff are not offered
constexpr u16 attributes_tested = 0x15;
constexpr u16 attributes_text_mode = 0x05;  // supported, TTY output, not graphics

// 4F01h into a zeroed vbe_mode_info: true when the mode is a supported text mode with TTY output.
bool text_mode_information(u16 mode) {
    fill_range(&vbe_mode_info, 0, sizeof vbe_mode_info);
    bios_register_block& r = fresh_video_registers(vbe_mode_information_call);
    r.cx = mode;
    r.di = near_offset(&vbe_mode_info);
    call_bios(bios_video);
    return r.ax == vbe_success && (vbe_mode_info.attributes & attributes_tested) == attributes_text_mode;
}

}  // namespace

int vesa_list_text_modes() {
    video_drivers[DRIVER_VESA].mode_list = heap_list_start();
    // The first four bytes are zero (no "VBE2" request): the firmware returns the 256-byte form.
    bios_register_block& r = fresh_video_registers(vbe_controller_information_call);
    r.di = near_offset(&vbe_controller_info);
    call_bios(bios_video);
    const vbe_controller_information& info = vbe_controller_info;
    if (r.ax != vbe_success || info.signature != vbe_signature || info.version < vbe_first_listing_version)
        return 0;

    int count = 0;
    // Up to the terminator, but never past the end of the list's segment.
    for (u32 at = info.mode_list_offset; at <= 0xfffe; at += 2) {
        const u16 mode = far_read16(info.mode_list_segment, u16(at));
        if (mode == mode_list_end) break;
        if (heap_list_full()) break;
        if (mode & vbe_mode_number_limit) continue;
        if (!text_mode_information(mode)) continue;
        heap_list_add(u16(MODE_VESA_FIRST + mode), vbe_mode_info.x_resolution, vbe_mode_info.y_resolution);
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
