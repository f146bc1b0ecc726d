// A command line in the fake real-mode memory for the setup's fuzz targets: placed in the scan window of its
// address (segment = address / 16, offsets from address mod 16 up to 0xffff), every far read checked to
// stay in that window, and the memory cleared again afterwards, so that one fake serves every input.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tests/fakes/fake_platform.h"
#include "tests/fakes/fake_real_mode.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/option_model.h"

constexpr u32 highest_real_mode_linear = 0xfffff;

struct real_mode_command_line {
    explicit real_mode_command_line(u32 linear) : address(linear) {}

    u32 address;
    u16 segment() const { return u16(address >> 4); }
    u16 first() const { return u16(address & 15); }
    u32 window_size() const { return u32(option_model::window_bytes(address)); }
    bool reachable() const { return address != 0 && address <= highest_real_mode_linear; }

    std::vector<u8> window;  // the window's bytes up to its first NUL (empty when not reachable); zeros follow
    u64 reads = 0;
    std::string stray;  // the first read outside the window

    // The text and a NUL (or, with no_nul, text to the window's end) in the window; A20 open or closed
    // decides where offsets past linear 0xfffff land. Reads are watched from here on.
    void place(const std::string& text, bool no_nul, bool a20_open) {
        machine().system_control_a = a20_open ? 2 : 0;  // port 0x92 bit 1 gates A20
        fake_real_mode& r = real_mode();
        if (reachable()) {
            const u32 n = window_size();
            for (u32 i = 0; i < n; ++i) {
                const u8 c = i < text.size() ? u8(text[i]) : no_nul ? u8('a' + i % 26) : 0;
                *r.bytes(segment(), u16(first() + i)) = c;
                window.push_back(c);
                if (c == 0) break;  // the memory beyond holds zeros
            }
        }
        r.on_far_read = [this](u16 s, u16 offset, u32 bytes) {
            ++reads;
            if (stray.empty() && (!reachable() || s != segment() || offset < first() || u32(offset) + bytes > 0x10000)) {
                char text[48];
                std::snprintf(text, sizeof text, "%u bytes at %04x:%04x", bytes, s, offset);
                stray = text;
            }
        };
    }

    std::vector<option_model::word> words() const {
        return reachable() ? option_model::words(window.data(), window.size()) : std::vector<option_model::word>{};
    }

    // The bytes placed zeroed again, the watch ended.
    void clear() {
        fake_real_mode& r = real_mode();
        r.on_far_read = nullptr;
        for (u32 i = 0; i < window.size(); ++i) *r.bytes(segment(), u16(first() + i)) = 0;
    }
};
