// Plain models of the command-line grammar, written from its description with strings and words, for the
// fuzz targets to hold the extractor's state machines against: the option scans, parse_unsigned, and the
// "earlyprintk" and "console" grammar of the early serial console.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "image/types.h"

namespace option_model {

inline bool is_space(u8 c) { return c >= 0x01 && c <= 0x20; }

// A word of the command line: a maximal run of bytes above 0x20. terminated: a byte (white space or the NUL)
// follows it inside the scan window.
struct word {
    size_t offset;
    std::string text;
    bool terminated;
};

// The scan window: from the address up to offset 0xffff of its 16-byte aligned base, or to the first NUL.
inline size_t window_bytes(u64 address) { return 0x10000 - (address & 15); }

inline std::vector<word> words(const u8* text, size_t window) {
    std::vector<word> out;
    size_t i = 0;
    while (i < window && text[i] != 0) {
        if (is_space(text[i])) {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < window && text[i] > 0x20) ++i;
        out.push_back({start, std::string(reinterpret_cast<const char*>(text + start), i - start), i < window});
    }
    return out;
}

// scan_option_value: the length of the last name=value word's value, or -1; buffer (size bytes) as the scan
// leaves it, starting from its contents before.
struct value_lookup {
    int result = -1;
    std::string buffer;
};

inline value_lookup option_value(const std::vector<word>& words, const std::string& name, int size,
                                 std::string buffer) {
    value_lookup out{-1, std::move(buffer)};
    const size_t room = size > 0 ? size_t(size - 1) : 0;  // value bytes stored
    size_t stored = 0;
    for (const word& w : words) {
        if (w.text.size() <= name.size() || w.text.compare(0, name.size(), name) != 0 || w.text[name.size()] != '=')
            continue;
        const std::string value = w.text.substr(name.size() + 1);
        out.result = int(value.size());
        stored = std::min(value.size(), room);
        std::copy_n(value.begin(), stored, out.buffer.begin());
    }
    if (size > 0) out.buffer[out.result < 0 ? 0 : stored] = 0;
    return out;
}

// The value as find_option_value leaves it in a buffer of size bytes: its first size - 1 bytes, or nothing.
inline std::optional<std::string> option_value_text(const std::vector<word>& words, const std::string& name,
                                                    int size) {
    const value_lookup v = option_value(words, name, size, std::string(size_t(size), '\0'));
    if (v.result < 0) return std::nullopt;
    return std::string(v.buffer.c_str());
}

// scan_option_word: the position (from 1) of the first word equal to name that is followed by white space or
// the NUL inside the window; 0 when there is none.
inline int option_word(const std::vector<word>& words, const std::string& name) {
    for (const word& w : words)
        if (w.terminated && w.text == name) return int(w.offset + 1);
    return 0;
}

// parse_unsigned over s from index at; end receives the index of the first byte not consumed.
inline u64 parse_unsigned(const std::string& s, size_t at, int base, size_t& end) {
    auto byte = [&](size_t i) -> u8 { return i < s.size() ? u8(s[i]) : 0; };
    auto digit = [](u8 c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 99;
    };
    const bool hex_prefix = byte(at) == '0' && (byte(at + 1) | 0x20) == 'x';
    if (base == 0) {
        if (hex_prefix && digit(byte(at + 2)) < 16) {
            base = 16;
            at += 2;
        } else {
            base = byte(at) == '0' ? 8 : 10;
        }
    } else if (base == 16 && hex_prefix) {
        at += 2;
    }
    u64 value = 0;
    while (digit(byte(at)) < base) value = value * u64(base) + u64(digit(byte(at++)));
    end = at;
    return value;
}

// What the early serial console sets up: the port, and the rate asked for (0: the rate comes from the
// divisor latch the UART already holds).
struct serial_choice {
    u32 port = 0;  // 0: no console
    u32 baud = 0;
};

constexpr u32 default_baud = 9600;

// "earlyprintk=[serial][,0x<port>|,ttyS<n>][,<baud>]" from a value of at most 31 bytes.
inline serial_choice earlyprintk(const std::string& v) {
    auto byte = [&](size_t i) -> char { return i < v.size() ? v[i] : '\0'; };
    auto starts = [&](size_t at, const std::string& prefix) { return v.compare(std::min(at, v.size()), prefix.size(), prefix) == 0; };
    serial_choice c;
    size_t pos = 0;
    if (starts(0, "serial")) {
        c.port = 0x3f8;
        pos = 6;
    }
    if (byte(pos) == ',') ++pos;
    size_t end = 0;
    if (pos == 7 && starts(7, "0x")) {
        const u32 port = u32(parse_unsigned(v, 7, 16, end));
        if (port != 0) {
            c.port = port;
            pos = end;
        }
    } else if (starts(pos, "ttyS")) {
        c.port = byte(pos + 4) == '1' ? 0x2f8 : 0x3f8;
        pos = std::min(pos + 5, v.size());
    }
    if (byte(pos) == ',') ++pos;
    c.baud = u32(parse_unsigned(v, pos, 0, end));
    if (c.baud == 0) c.baud = default_baud;
    if (c.port == 0) c.baud = 0;
    return c;
}

// "console=uart8250,io,<port>[,<baud>]" or "console=uart,io,<port>[,<baud>]" from a value of at most 63 bytes.
inline serial_choice console(const std::string& v) {
    size_t at;
    if (v.compare(0, 12, "uart8250,io,") == 0)
        at = 12;
    else if (v.compare(0, 8, "uart,io,") == 0)
        at = 8;
    else
        return {};
    size_t end = 0;
    serial_choice c;
    c.port = u32(parse_unsigned(v, at, 0, end));
    if (c.port == 0) return {};
    if (end < v.size() && v[end] == ',') c.baud = u32(parse_unsigned(v, end + 1, 0, end));
    return c;
}

// The divisor that reaches the latch: the clock over the rate, kept within 1 and 0xffff.
inline u32 divisor(u32 baud) {
    if (baud > 115200) return 1;
    if (baud < 2) return 0xffff;
    return 115200 / baud;
}

}  // namespace option_model
