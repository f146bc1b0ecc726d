// Kernel command-line option lookup of the setup: the shared scans over bytes read through a segment. A twin
// by design of extractor/option_lookup.cpp, which runs the same scans over a pointer.
#include "setup/option_lookup.h"

#include "platform/real_mode.h"
#include "setup/setup_memory.h"
#include "shared_logic/command_line_scan.h"

namespace {

// The scan window of address as segment (address / 16) and offsets from address mod 16 up to 0xffff: no read
// leaves the segment.
struct command_line_reader {
    u16 segment;
    u16 first;
    u8 operator()(u32 i) const { return far_read8(segment, u16(first + i)); }
};

bool reachable(u32 address) { return address != 0 && address <= highest_real_mode_address; }

command_line_reader reader_for(u32 address) { return {u16(address >> 4), u16(address & 15)}; }

u32 block_command_line_address() { return setup_block.protocol_header.command_line_address; }

}  // namespace

int scan_option_value(u32 address, const char* name, char* buffer, int size) {
    if (!reachable(address)) return -1;
    return scan_value_in_window(reader_for(address), command_line_window_bytes(address), name, buffer, size);
}

int scan_option_word(u32 address, const char* name) {
    if (!reachable(address)) return -1;
    return scan_word_in_window(reader_for(address), command_line_window_bytes(address), name);
}

int find_option_value(const char* name, char* buffer, int size) {
    return scan_option_value(block_command_line_address(), name, buffer, size);
}

bool command_line_has_word(const char* name) { return scan_option_word(block_command_line_address(), name) > 0; }
