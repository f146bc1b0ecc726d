// The extractor's only output channel: the early serial line, the PC text screen and the fatal halt. A twin
// by design of the setup's console (setup/console.h); without the BIOS, the extractor writes the text buffer
// and the cursor itself.
#pragma once

#include "image/types.h"

// Sends a NUL-terminated string to the serial line (CR before every LF), then to the text screen
// that the block describes, and moves the block's and the hardware's cursor behind it.
void console_put_string(const char* text);

// Prints "\n\n", the message and "\n\n -- System halted", then halts the processor for good.
[[noreturn]] void halt_with_message(const char* message);

// Moves the text screen up by one row and blanks the characters of the last row.
void screen_scroll();
