// Kernel command-line option lookup: name=value words and bare words, over a bounded scan window.
#include "extractor/option_lookup.h"

#include "extractor/globals.h"
#include "platform/physical_memory.h"

namespace {

// The command line is read from its address up to offset 0xffff of its 16-byte aligned base.
constexpr u64 window_last_offset = 0xffff;

u64 window_bytes(u64 address) { return window_last_offset + 1 - (address & 15); }

bool is_space(u8 c) { return c >= 0x01 && c <= 0x20; }

enum class scan_state { between_words, matching, skipping, copying };

// The state after byte c (not NUL) of a word compared with the name at cursor: white space ends the word, a
// byte equal to the name's next one keeps the match going, any other (as any byte past the name's end)
// leaves the rest of the word to be skipped.
scan_state after_name_byte(u8 c, const u8*& cursor) {
    if (is_space(c)) return scan_state::between_words;
    if (c != *cursor) return scan_state::skipping;
    ++cursor;
    return scan_state::matching;
}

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
    const u64 limit = window_bytes(address);
    const u8* cursor = nullptr;
    char* out = buffer;
    int result = -1;
    scan_state state = scan_state::between_words;

    for (u64 i = 0; i < limit && text[i] != 0; ++i) {
        const u8 c = text[i];
        switch (state) {
            case scan_state::between_words:
                if (is_space(c)) break;
                cursor = reinterpret_cast<const u8*>(name);
                state = scan_state::matching;
                [[fallthrough]];
            case scan_state::matching:
                if (c == '=' && *cursor == 0) {
                    out = buffer;
                    result = 0;
                    state = scan_state::copying;
                } else {
                    state = after_name_byte(c, cursor);
                }
                break;
            case scan_state::skipping:
                if (is_space(c)) state = scan_state::between_words;
                break;
            case scan_state::copying:
                if (is_space(c)) {
                    state = scan_state::between_words;
                    break;
                }
                if (s64(result) < s64(size) - 1) *out++ = char(c);
                ++result;
                break;
        }
    }
    // A size of 0 (or below) names no storage at all.
    if (size > 0) *out = 0;
    return result;
}

// Position (from 1) of the first bare word equal to name, 0 when there is none, -1 without a command line.
int scan_option_word(u64 address, const char* name) {
    if (address == 0) return -1;
    const u8* text = physical_bytes(address);
    const u64 limit = window_bytes(address);
    const u8* cursor = nullptr;
    int candidate = 0;
    scan_state state = scan_state::between_words;

    for (u64 i = 0; i < limit; ++i) {
        const u8 c = text[i];
        switch (state) {
            case scan_state::between_words:
                if (c == 0) return 0;
                if (is_space(c)) break;
                candidate = int(i + 1);
                cursor = reinterpret_cast<const u8*>(name);
                state = scan_state::matching;
                [[fallthrough]];
            case scan_state::matching:
                if (*cursor == 0) {
                    if (c == 0 || is_space(c)) return candidate;
                    state = scan_state::skipping;
                } else if (c == 0) {
                    return 0;
                } else {
                    state = after_name_byte(c, cursor);
                }
                break;
            case scan_state::skipping:
                if (c == 0) return 0;
                if (is_space(c)) state = scan_state::between_words;
                break;
            case scan_state::copying:
                break;
        }
    }
    return 0;
}

int find_option_value(const char* name, char* buffer, int size) {
    return scan_option_value(block_command_line_address(), name, buffer, size);
}

int find_option_word(const char* name) { return scan_option_word(block_command_line_address(), name); }
