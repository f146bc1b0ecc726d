// Kernel command-line option lookup of the setup (the twin of extractor/option_lookup.h): the scans read a
// command line below 1 MiB through a segment; the lookups through the block take the block's
// command_line_address.
#pragma once

#include "image/types.h"

// The highest address the setup can reach: a command line above it counts as none.
constexpr u32 highest_real_mode_address = 0xfffff;

// Length of the value of the last name=value word (at most size - 1 bytes and a NUL stored), or -1 when no
// word matches or there is no command line (address 0 or above 0xfffff).
int scan_option_value(u32 address, const char* name, char* buffer, int size);
// Position (from 1) of the first bare word equal to name, 0 when absent, -1 when there is no command line.
int scan_option_word(u32 address, const char* name);

// The same scans on the block's command_line_address.
int find_option_value(const char* name, char* buffer, int size);
bool command_line_has_word(const char* name);
