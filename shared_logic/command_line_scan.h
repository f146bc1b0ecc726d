// The kernel command-line scans that the extractor and the setup share: a name=value lookup and a bare-word
// lookup, as state machines over a window of bytes that each stage reads in its own way (the extractor
// through a pointer, the setup through a segment).
#pragma once

#include "image/types.h"

// The command line is read from its address up to offset 0xffff of its 16-byte aligned base: at most this
// many bytes, whatever follows.
constexpr u32 command_line_window_bytes(u64 address) { return 0x10000 - u32(address & 15); }

namespace command_line_scan {

inline bool is_space(u8 c) { return c >= 0x01 && c <= 0x20; }

enum class state { between_words, matching, skipping, copying };

// The state after byte c (not NUL) of a word compared with the name at cursor: white space ends the word, a
// byte equal to the name's next one keeps the match going, any other (as any byte past the name's end)
// leaves the rest of the word to be skipped.
inline state after_name_byte(u8 c, const u8*& cursor) {
    if (is_space(c)) return state::between_words;
    if (c != *cursor) return state::skipping;
    ++cursor;
    return state::matching;
}

}  // namespace command_line_scan

// Length of the value of the last name=value word among the first `window` bytes that read(i) gives (the
// buffer gets at most size - 1 of its bytes and a NUL; a size of 0 or below stores nothing), or -1 when no
// word matches.
template <typename ReadByte>
int scan_value_in_window(ReadByte read, u32 window, const char* name, char* buffer, int size) {
    using namespace command_line_scan;
    const u8* cursor = nullptr;
    char* out = buffer;
    int result = -1;
    state s = state::between_words;

    for (u32 i = 0; i < window; ++i) {
        const u8 c = read(i);
        if (c == 0) break;
        switch (s) {
            case state::between_words:
                if (is_space(c)) break;
                cursor = reinterpret_cast<const u8*>(name);
                s = state::matching;
                [[fallthrough]];
            case state::matching:
                if (c == '=' && *cursor == 0) {
                    out = buffer;
                    result = 0;
                    s = state::copying;
                } else {
                    s = after_name_byte(c, cursor);
                }
                break;
            case state::skipping:
                if (is_space(c)) s = state::between_words;
                break;
            case state::copying:
                if (is_space(c)) {
                    s = state::between_words;
                    break;
                }
                if (size > 0 && result < size - 1) *out++ = char(c);
                ++result;
                break;
        }
    }
    if (size > 0) *out = 0;
    return result;
}

// Position (from 1) of the first bare word equal to name among the first `window` bytes, 0 when there is none.
template <typename ReadByte>
int scan_word_in_window(ReadByte read, u32 window, const char* name) {
    using namespace command_line_scan;
    const u8* cursor = nullptr;
    int candidate = 0;
    state s = state::between_words;

    for (u32 i = 0; i < window; ++i) {
        const u8 c = read(i);
        switch (s) {
            case state::between_words:
                if (c == 0) return 0;
                if (is_space(c)) break;
                candidate = int(i + 1);
                cursor = reinterpret_cast<const u8*>(name);
                s = state::matching;
                [[fallthrough]];
            case state::matching:
                if (*cursor == 0) {
                    if (c == 0 || is_space(c)) return candidate;
                    s = state::skipping;
                } else if (c == 0) {
                    return 0;
                } else {
                    s = after_name_byte(c, cursor);
                }
                break;
            case state::skipping:
                if (c == 0) return 0;
                if (is_space(c)) s = state::between_words;
                break;
            case state::copying:
                break;
        }
    }
    return 0;
}
