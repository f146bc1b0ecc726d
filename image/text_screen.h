// The text-mode adapter as the stages reach it: screen memory and the CRT controller's ports and cursor
// registers (IBM VGA technical reference, CRT controller registers 0Eh and 0Fh).
#pragma once

#include "image/types.h"

constexpr u64 text_buffer_color = 0xb8000;
constexpr u64 text_buffer_monochrome = 0xb0000;
constexpr u16 crt_index_color = 0x3d4;  // the data port follows the index port
constexpr u16 crt_index_monochrome = 0x3b4;
constexpr u8 crt_cursor_location_high = 0x0e;
constexpr u8 crt_cursor_location_low = 0x0f;
