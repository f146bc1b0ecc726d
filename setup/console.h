// The setup's console: the BIOS teletype, and the early serial console when one is configured. A twin by
// design of the extractor's (extractor/console.h): each stage's only output, every character to the screen
// and to the serial line; the setup reaches the screen through the BIOS.
#pragma once

// One character to both outputs; a line feed goes out as carriage return and line feed.
void console_put_char(int ch);
// Each byte of a NUL-terminated string through console_put_char.
void console_write(const char* text);
