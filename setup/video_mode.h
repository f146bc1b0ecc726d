// Video mode selection. For now the setup sets no mode: it records the text screen the BIOS left.
#pragma once

#include "image/types.h"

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
// Main sequence, video: restarts the heap and records the current text screen.
void choose_video_mode();
