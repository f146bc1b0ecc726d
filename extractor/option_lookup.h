// Kernel command-line option lookup over the block's command-line address (the twin of
// setup/option_lookup.h).
#pragma once

#include "image/types.h"

int scan_option_value(u64 address, const char* name, char* buffer, int size);
int scan_option_word(u64 address, const char* name);
int find_option_value(const char* name, char* buffer, int size);
int find_option_word(const char* name);
