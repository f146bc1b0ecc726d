// Video mode selection: the recording of the text screen's state in the block, the screen's save and
// restore around the mode switch, and the resolution of the requested mode to one driver's entry.
#include "setup/video_mode.h"

#include "image/boot_parameter_block.h"
#include "platform/port_io.h"
#include "platform/real_mode.h"
#include "setup/bios_call.h"
#include "setup/bytes.h"
#include "setup/format.h"
#include "setup/setup_memory.h"
#include "setup/video_drivers.h"
#include "setup/video_menu.h"

u16 text_buffer_segment;
u8 display_adapter_kind;
u16 forced_columns;
u16 forced_rows;

namespace {

constexpr u16 video_get_cursor = 0x0300;  // BH = page
constexpr u16 video_get_mode = 0x0f00;
constexpr u8 cursor_hidden = 0x20;  // CH bit 5
constexpr u8 cursor_line_mask = 0x1f;
constexpr u8 cursor_flag_invisible = 0x01;

constexpr u16 text_segment_color = 0xb800;
constexpr u16 text_segment_monochrome = 0xb000;
constexpr u8 rows_before_classification = 25;

}  // namespace

void record_cursor() {
    video_call(video_get_cursor);
    const bios_register_block& r = video_registers;
    screen_description& screen = setup_block.screen;
    screen.cursor_column = r.dl;
    screen.cursor_row = r.dh;
    if (r.ch & cursor_hidden) screen.cursor_flags |= cursor_flag_invisible;
    if ((r.ch & cursor_line_mask) > (r.cl & cursor_line_mask)) screen.cursor_flags |= cursor_flag_invisible;
}

void record_video_state() {
    record_cursor();

    video_call(video_get_mode);
    const bios_register_block& r = video_registers;
    screen_description& screen = setup_block.screen;
    screen.video_mode = r.al & 0x7f;
    screen.video_page = r.bh;

    text_buffer_segment = screen.video_mode == video_mode_monochrome ? text_segment_monochrome : text_segment_color;
    screen.character_height = far_read16(0, bios_data_character_height);
    screen.text_columns = u8(forced_columns != 0 ? forced_columns : far_read16(0, bios_data_columns));
    if (forced_rows != 0)
        screen.text_rows = u8(forced_rows);
    else if (display_adapter_kind == 0)
        screen.text_rows = rows_before_classification;
    else
        screen.text_rows = u8(far_read8(0, bios_data_rows_minus_one) + 1);
}

screen_snapshot saved_screen;

namespace {

constexpr u16 video_set_cursor = 0x0200;  // BH = page, DH = row, DL = column
constexpr u16 request_vertical_display_end = 0x8000;
constexpr u16 mode_id_mask = 0x7fff;
// The save needs this much heap beyond the cells themselves.
constexpr s32 save_heap_margin = 512;
// The text window at either text segment holds 32 KiB: no restore writes past it.
constexpr u16 text_window_cells = 0x8000 / 2;
constexpr u16 blank_cell = 0x0720;  // a space, attribute 7

void save_screen() {
    screen_snapshot& s = saved_screen;
    const screen_description& screen = setup_block.screen;
    s.saved_columns = screen.text_columns;
    s.saved_rows = screen.text_rows;
    s.saved_cursor_column = screen.cursor_column;
    s.saved_cursor_row = screen.cursor_row;
    const s32 size = 2 * s.saved_columns * s.saved_rows;
    if (setup_heap_room() < size + save_heap_margin) return;
    setup_heap_next = (setup_heap_next + 1) & ~1u;
    s.saved_cells = static_cast<u16*>(near_pointer(setup_heap_next));
    setup_heap_next += u32(size);
    copy_from_far_segment(s.saved_cells, text_buffer_segment, 0, u16(size));
}

// The saved rows on the new screen, each cut or padded with blanks to its width, the rows beyond them
// blank, nothing beyond the text window; then the cursor, kept on the screen.
void restore_screen() {
    const screen_snapshot& s = saved_screen;
    const screen_description& screen = setup_block.screen;
    const u16 width = screen.text_columns;
    const u16 height = screen.text_rows;
    const u16 cells = u16(width * height);  // at most 255 x 255; 0 for a width of 0: no division below
    for (u16 cell = 0; cell < cells && cell < text_window_cells; ++cell) {
        const u16 row = cell / width;
        const u16 column = cell % width;
        u16 value = blank_cell;
        if (row < u16(s.saved_rows) && column < u16(s.saved_columns))
            value = s.saved_cells[row * u16(s.saved_columns) + column];
        far_write8(text_buffer_segment, u16(2 * cell), u8(value));
        far_write8(text_buffer_segment, u16(2 * cell + 1), u8(value >> 8));
    }
    const u8 column = u8(u16(s.saved_cursor_column) >= width ? width - 1 : s.saved_cursor_column);
    const u8 row = u8(u16(s.saved_cursor_row) >= height ? height - 1 : s.saved_cursor_row);
    fresh_video_registers(video_set_cursor).dx = u16(row << 8 | column);
    call_bios(bios_video);
    record_cursor();
}

// The vertical display end for the rows of the mode now set: character height x rows - 1, with its
// bits 8 and 9 in the overflow register; the protection of registers 0-7 is lifted first.
void set_vertical_display_end() {
    const u32 rows = forced_rows != 0 ? forced_rows : u32(far_read8(0, bios_data_rows_minus_one)) + 1;
    const u32 end = far_read8(0, bios_data_character_height) * rows - 1;
    const u16 port = crtc_base_port();
    crtc_write(port, crtc_vertical_retrace_end, crtc_read(port, crtc_vertical_retrace_end) & 0x7f);
    crtc_write(port, crtc_vertical_display_end, u8(end));
    const u8 overflow = crtc_read(port, crtc_overflow) & ~0x42;
    crtc_write(port, crtc_overflow, u8(overflow | (end >> 8 & 1) << 1 | (end >> 9 & 1) << 6));
}

}  // namespace

int apply_video_mode(u16 value) {
    if (value == MODE_KEEP_CURRENT) return 0;
    if (value == MODE_DEFAULT_TEXT) value = MODE_VGA_80x25;
    if (value == MODE_SMALL_FONT) value = MODE_VGA_8x8_FONT;
    const u16 id = value & mode_id_mask;

    // The first entry at that position, or with that id or resolution code; else an extra id.
    static video_mode_entry extra;  // only its id is ever set
    extra.mode_id = id;
    const video_mode_entry* entry;
    const video_driver* driver;
    mode_walk walk;
    u16 position = 0;
    while ((entry = next_mode(walk))) {
        driver = walk.driver;
        const bool shown = mode_shown(*entry);
        const u32 resolution_code = u32(entry->mode_rows) * 256 + entry->mode_columns;
        if ((shown && position == id) || entry->mode_id == id || resolution_code == id) goto found;
        position += shown;
    }
    entry = &extra;
    for (driver = video_drivers; driver != video_drivers + video_driver_count; ++driver)
        if (u16(id - driver->first_extra_id) < driver->extra_id_count) goto found;
    return -1;

found:
    if (const int result = driver->apply_mode(*entry)) return result;
    if (value & request_vertical_display_end) set_vertical_display_end();
    return 0;
}

void choose_video_mode() {
    const u16 request = setup_block.protocol_header.video_mode_request;
    setup_heap_next = setup_data_end_offset();
    record_video_state();
    save_screen();
    probe_video_drivers(PROBE_AT_START);

    u16 value = request == MODE_MENU ? video_mode_menu() : request;
    while (apply_video_mode(value) != 0) {
        console_printf("Undefined video mode number: %x\n", value);
        value = video_mode_menu();
    }
    setup_block.protocol_header.video_mode_request = value;

    record_video_state();
    if (screen_restore_pending && saved_screen.saved_cells) restore_screen();
}
