// Video mode selection: the recording of the text screen's state in the block.
#include "setup/video_mode.h"

#include "image/boot_parameter_block.h"
#include "platform/real_mode.h"
#include "setup/bios_call.h"
#include "setup/setup_memory.h"

u16 text_buffer_segment;
u8 display_adapter_kind;
u16 forced_columns;
u16 forced_rows;

namespace {

constexpr u8 video_get_cursor = 0x03;
constexpr u8 video_get_mode = 0x0f;
constexpr u8 cursor_hidden = 0x20;  // CH bit 5
constexpr u8 cursor_line_mask = 0x1f;
constexpr u8 cursor_flag_invisible = 0x01;

// BIOS data area words and bytes (segment 0): columns, rows - 1, character height.
constexpr u16 bios_data_columns = 0x44a;
constexpr u16 bios_data_rows_minus_one = 0x484;
constexpr u16 bios_data_character_height = 0x485;

constexpr u16 text_segment_color = 0xb800;
constexpr u16 text_segment_monochrome = 0xb000;
constexpr u8 rows_before_classification = 25;

}  // namespace

void record_cursor() {
    bios_register_block r;
    clear_bios_registers(r);
    r.ah = video_get_cursor;
    bios_call(bios_video, &r, &r);
    screen_description& screen = setup_block.screen;
    screen.cursor_column = r.dl;
    screen.cursor_row = r.dh;
    if (r.ch & cursor_hidden) screen.cursor_flags |= cursor_flag_invisible;
    if ((r.ch & cursor_line_mask) > (r.cl & cursor_line_mask)) screen.cursor_flags |= cursor_flag_invisible;
}

void record_video_state() {
    record_cursor();

    bios_register_block r;
    clear_bios_registers(r);
    r.ah = video_get_mode;
    bios_call(bios_video, &r, &r);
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

void choose_video_mode() {
    setup_heap_next = setup_data_end_offset();
    record_video_state();
}
