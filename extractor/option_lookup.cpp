// Kernel command-line option lookup: name=value words and bare words, over a bounded scan window. A twin by
// design of setup/option_lookup.cpp: both run shared_logic/command_line_scan.h, the extractor over a
// pointer, the setup through a segment.
#include "extractor/option_lookup.h"

#include "extractor/globals.h"
#include "platform/physical_memory.h"
#include "shared_logic/command_line_scan.h"

namespace {

u64 block_command_line_address() {
    const boot_parameter_block* block = boot_block_global();
    return (u64(block->command_line_address_high) << 32) | block->protocol_header.command_line_address;
}

}  // namespace

// Length of the value of the last name=value word (the buffer gets at most size - 1 of its bytes and a NUL),
// or -1 when no word matches or there is no command line.
int scan_option_value(u64 address, const char* name, char* buffer, int size) {
    if (address == 0) return -1;
    const u8* text = physical_bytes(address);
    return scan_value_in_window([text](u32 i) { return text[i]; }, command_line_window_bytes(address), name, buffer,
                                size);
}

// Position (from 1) of the first bare word equal to name, 0 when there is none, -1 without a command line.
int scan_option_word(u64 address, const char* name) {
    if (address == 0) return -1;
    const u8* text = physical_bytes(address);
    return scan_word_in_window([text](u32 i) { return text[i]; }, command_line_window_bytes(address), name);
}

int find_option_value(const char* name, char* buffer, int size) {
    return scan_option_value(block_command_line_address(), name, buffer, size);
}

int find_option_word(const char* name) { return scan_option_word(block_command_line_address(), name); }
