// The BIOS driver: BIOS mode numbers found by switching to each candidate and keeping the text modes, and
// setting any BIOS mode number.
#include "setup/video_drivers.h"

#include "image/boot_parameter_block.h"
#include "image/text_screen.h"
#include "platform/port_io.h"
#include "platform/real_mode.h"
#include "setup/setup_memory.h"
#include "setup/video_mode.h"

namespace {

constexpr u16 video_set_mode = 0x0000;  // AL = mode
constexpr u16 video_get_mode = 0x0f00;  // AL = mode (bit 7: screen kept)
constexpr u8 mode_number_mask = 0x7f;
// The candidates of the scan; the standard modes below them are the VGA driver's business.
constexpr u8 first_scanned_mode = 0x14;
constexpr u8 last_scanned_mode = 0x7f;

}  // namespace

int bios_try_mode(u8 mode) {
    video_call(video_set_mode | mode);
    const u8 now = u8(video_call(video_get_mode)) & mode_number_mask;
    screen_restore_pending = 1;
    if (now == mode) return 0;
    const u8 recorded = setup_block.screen.video_mode;
    if (now != recorded) video_call(video_set_mode | recorded);
    return -1;
}

int bios_apply_mode(const video_mode_entry& entry) { return bios_try_mode(u8(entry.mode_id)); }

int bios_scan_modes() {
    const u8 recorded = setup_block.screen.video_mode;
    if (display_adapter_kind != 1 && display_adapter_kind != 2) return 0;
    const u16 port = crtc_base_port();
    video_drivers[DRIVER_BIOS].mode_list = heap_list_start();

    int count = 0;
    for (u8 mode = first_scanned_mode; mode <= last_scanned_mode; ++mode) {
        if (heap_list_full()) break;
        const u16 id = u16(MODE_BIOS_FIRST + mode);
        if (mode_listed(id)) continue;
        if (bios_try_mode(mode) != 0) continue;
        // Graphics modes set bit 0 of the attribute controller's mode control and of the graphics
        // controller's miscellaneous register. The attribute flip-flop is not reset first.
        port_write8(vga_attribute_index, vga_attribute_mode_control);
        const u8 attribute = port_read8(vga_attribute_read);
        port_write8(vga_graphics_index, vga_graphics_miscellaneous);
        const u8 graphics = port_read8(vga_graphics_data);
        if ((attribute | graphics) & 1) continue;
        // A text mode starts with the cursor at the top left.
        if (crtc_read(port, crt_cursor_location_low) != 0) continue;
        heap_list_add(id, far_read16(0, bios_data_columns), u16(far_read8(0, bios_data_rows_minus_one) + 1));
        ++count;
    }
    bios_try_mode(recorded);
    return count;
}
