// The VGA driver: classifies the adapter (CGA/MDA/HGC, EGA, VGA), offers its fixed text modes and sets them
// through the video BIOS, the ROM fonts and the CRT controller.
#include "setup/video_drivers.h"

#include "image/boot_parameter_block.h"
#include "platform/port_io.h"
#include "setup/setup_memory.h"
#include "setup/video_mode.h"

namespace {

// INT 10h services (IBM PC BIOS and EGA/VGA BIOS interface).
constexpr u16 video_set_mode = 0x0000;        // AL = mode
constexpr u16 video_cursor_shape = 0x0100;    // CH = start line, CL = end line
constexpr u16 video_get_mode = 0x0f00;        // AL = mode, AH = columns, BH = page
constexpr u16 video_load_font_8x14 = 0x1111;  // BL = font block
constexpr u16 video_load_font_8x8 = 0x1112;
constexpr u16 video_alternate_select = 0x1200;  // BL = subfunction
constexpr u16 video_scan_lines_350 = 0x1201;    // with BL = 30h
constexpr u16 video_cursor_emulation_off = 0x1201;  // with BL = 34h
constexpr u16 video_display_combination = 0x1a00;
constexpr u8 alternate_ega_info = 0x10;
constexpr u8 alternate_print_screen = 0x20;
constexpr u8 alternate_scan_lines = 0x30;
constexpr u8 alternate_cursor_emulation = 0x34;
constexpr u8 display_combination_supported = 0x1a;
constexpr u8 mode_monochrome_text = 7;
constexpr u8 mode_color_text = 3;

const video_mode_entry ega_modes[] = {
    {MODE_VGA_80x25, 80, 25, 0},  // also the single mode without EGA services
    {MODE_VGA_8x8_FONT, 80, 43, 0},
};
const video_mode_entry vga_modes[] = {
    {MODE_VGA_80x25, 80, 25, 0}, {MODE_VGA_8x8_FONT, 80, 50, 0}, {MODE_VGA_80x43, 80, 43, 0},
    {MODE_VGA_80x28, 80, 28, 0}, {MODE_VGA_80x30, 80, 30, 0},    {MODE_VGA_80x34, 80, 34, 0},
    {MODE_VGA_80x60, 80, 60, 0},
};

struct adapter_kind {
    const char* name;
    const video_mode_entry* modes;
    int count;
};
const adapter_kind adapter_kinds[] = {
    {"CGA/MDA/HGC", ega_modes, 1},
    {"EGA", ega_modes, 2},
    {"VGA", vga_modes, 7},
};

// The 480-line timing (IBM VGA technical reference, CRT controller registers): index in the low byte,
// value in the high byte. The first write lifts the protection of registers 0-7.
const u16 timing_480_lines[] = {0x0c11, 0x0b06, 0x3e07, 0xea10, 0xdf12, 0xe715, 0x0416};
// Miscellaneous output: keep the clock select's low bit, the colour addressing and RAM enable (bits 0, 2,
// 3); negative vertical and horizontal sync for 480 lines, odd/even page (bits 1, 5, 6, 7).
constexpr u8 misc_keep_480 = 0x0d;
constexpr u8 misc_set_480 = 0xe2;

const video_service font_8x8[] = {
    {video_load_font_8x8, 0x00, 0},
    {video_alternate_select, alternate_print_screen, 0},
    {video_cursor_emulation_off, alternate_cursor_emulation, 0},
    {video_cursor_shape, 0, 0x0607},  // lines 6 to 7
    {video_services_end, 0, 0},
};
const video_service font_8x14[] = {
    {video_load_font_8x14, 0x00, 0},
    {video_cursor_emulation_off, alternate_cursor_emulation, 0},
    {video_cursor_shape, 0, 0x0b0c},  // lines 11 to 12
    {video_services_end, 0, 0},
};
// 80x43: 350 scan lines for text modes, then mode 3 (also from mode 7).
const video_service scan_lines_350[] = {
    {video_scan_lines_350, alternate_scan_lines, 0},
    {video_set_mode | mode_color_text, 0, 0},
    {video_services_end, 0, 0},
};

// What each VGA mode id (0x0f00 + n) does after the basic mode set, in this order: the 350-line mode 3,
// the 480-line timing, a font, and the vertical display end of the 480 lines (0x1df, or 0x1db for 34 rows).
enum : u8 { STEP_350_LINES = 1, STEP_480_LINES = 2, STEP_FONT_8x8 = 4, STEP_FONT_8x14 = 8, STEP_END_475 = 16 };
const u8 vga_mode_steps[] = {
    0,                                // 0x0f00 80x25
    STEP_FONT_8x8,                    // 0x0f01 80x50 (80x43 on EGA)
    STEP_350_LINES | STEP_FONT_8x8,   // 0x0f02 80x43
    STEP_FONT_8x14,                   // 0x0f03 80x28
    0,                                // 0x0f04
    STEP_480_LINES,                   // 0x0f05 80x30
    STEP_480_LINES | STEP_FONT_8x14 | STEP_END_475,  // 0x0f06 80x34
    STEP_480_LINES | STEP_FONT_8x8,   // 0x0f07 80x60
};

void program_480_lines() {
    const u16 port = crtc_base_port();
    for (u16 write : timing_480_lines) port_write16(port, write);
    port_write8(vga_misc_output_write, u8((port_read8(vga_misc_output_read) & misc_keep_480) | misc_set_480));
}

}  // namespace

void vga_font_8x8() { video_calls(font_8x8); }

void vga_font_8x14() { video_calls(font_8x14); }

int vga_detect_adapter() {
    video_call(video_alternate_select, alternate_ega_info);
    setup_block.screen.ega_info = video_registers.bx;
    int kind = 0;
    if (video_registers.bl != alternate_ega_info) {
        kind = 1;
        if (u8(video_call(video_display_combination)) == display_combination_supported) {
            kind = 2;
            setup_block.screen.display_kind = display_kind_vga;
        }
    }
    display_adapter_kind = u8(kind);
    video_driver& vga = video_drivers[DRIVER_VGA];
    vga.driver_name = adapter_kinds[kind].name;
    vga.mode_list = adapter_kinds[kind].modes;
    return adapter_kinds[kind].count;
}

int vga_apply_mode(const video_mode_entry& entry) {
    const u8 basic = u8(video_call(video_get_mode)) == mode_monochrome_text ? mode_monochrome_text : mode_color_text;
    video_call(video_set_mode | basic);
    screen_restore_pending = 1;
    forced_columns = entry.mode_columns;
    forced_rows = entry.mode_rows;

    const u16 n = u16(entry.mode_id - MODE_VGA_80x25);
    const u8 steps = n < sizeof vga_mode_steps ? vga_mode_steps[n] : 0;
    if (steps & STEP_350_LINES) video_calls(scan_lines_350);
    if (steps & STEP_480_LINES) program_480_lines();
    if (steps & STEP_FONT_8x8) vga_font_8x8();
    if (steps & STEP_FONT_8x14) vga_font_8x14();
    if (steps & STEP_480_LINES) {
        const u16 port = crtc_base_port();
        crtc_write(port, crtc_overflow, 0x3e);
        crtc_write(port, crtc_vertical_display_end, steps & STEP_END_475 ? 0xdb : 0xdf);
    }
    return 0;
}
