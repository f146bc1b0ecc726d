// Video mode selection: the mode the boot header asks for, set through one video driver, with the text
// screen recorded in the block and its characters kept across the switch.
#pragma once

#include "image/types.h"

// Values of the header's video_mode_request beyond the mode ids, positions and resolution codes (rows x
// 256 + columns) that bits 0-14 carry; bit 15 asks for the vertical display end to be recomputed.
enum : u16 {
    MODE_DEFAULT_TEXT = 0xffff,  // mode id 0x0f00, 80x25
    MODE_SMALL_FONT = 0xfffe,    // mode id 0x0f01, the 8x8 font
    MODE_MENU = 0xfffd,          // the menu before anything is set
};

// The first recording of the screen and its cells (character, attribute) in the setup heap; no cells when
// the heap had no room.
struct screen_snapshot {
    s32 saved_columns;
    s32 saved_rows;
    s32 saved_cursor_column;
    s32 saved_cursor_row;
    u16* saved_cells;
};

// The text screen's segment: 0xb000 for mode 7, else 0xb800.
extern u16 text_buffer_segment;
// What the video drivers know of the adapter and force on the screen; 0 until a driver sets them.
extern u8 display_adapter_kind;
extern u16 forced_columns;
extern u16 forced_rows;

// The cursor through INT 10h AH=03h into the block.
void record_cursor();
// The cursor, mode, page, columns, rows and character height into the block.
void record_video_state();
extern screen_snapshot saved_screen;

// Main sequence, video: records and saves the screen, probes the drivers, sets the requested mode (through
// the menu while the request cannot be set), writes the value set back to the block, records the screen
// again and puts the saved characters back.
void choose_video_mode();
// Sets the mode a request value names: 0 when set (MODE_KEEP_CURRENT at once), else the driver's result or
// -1 when nothing matched.
int apply_video_mode(u16 value);
