// The 16550 port accesses that the early serial console's model expects, next to the ones the fake machine
// recorded, for the serial fuzz targets of the extractor and the setup (one console, written once).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tests/fakes/fake_platform.h"
#include "tests/fuzz/option_model.h"

namespace uart_model {

constexpr u16 delay_port = 0x80;

// A read takes the value the fake UART gave (its registers follow 8-byte aligned bases only, and any base
// is the user's choice), a write must match.
struct expected_accesses {
    const std::vector<port_access>& made;
    std::vector<port_access> list;

    u8 read(u16 port) {
        const size_t i = list.size();
        const u8 value = i < made.size() && !made[i].is_write ? made[i].value : 0;
        list.push_back({false, port, value});
        return value;
    }
    // The fake counts writes to port 0x80 (the delay port) without recording them; the others it records.
    void write(u16 port, u8 value) {
        if (port != delay_port) list.push_back({true, port, value});
    }

    // Reading the divisor latch back: LCR read, latch on, DLL and DLM read, LCR restored (PC16550D offsets).
    u16 latch_read(u16 base) {
        const u8 c = read(u16(base + 3));
        write(u16(base + 3), u8(c | 0x80));
        const u8 lo = read(base);
        const u8 hi = read(u16(base + 1));
        write(u16(base + 3), c);
        return u16(hi << 8 | lo);
    }
    // serial_setup: LCR 8N1, IER 0, FCR 0, MCR DTR|RTS, then the divisor through the latch.
    void setup(u16 base, u32 divisor) {
        write(u16(base + 3), 0x03);
        write(u16(base + 1), 0x00);
        write(u16(base + 2), 0x00);
        write(u16(base + 4), 0x03);
        const u8 c = read(u16(base + 3));
        write(u16(base + 3), u8(c | 0x80));
        write(base, u8(divisor));
        write(u16(base + 1), u8(divisor >> 8));
        write(u16(base + 3), u8(c & 0x7f));
    }

    // The whole console for a choice: the latch read back when no rate was given, then the programming.
    void console(const option_model::serial_choice& choice) {
        if (choice.port == 0) return;
        const u16 base = u16(choice.port);
        u32 baud = choice.baud;
        if (baud == 0) {
            const u16 held = latch_read(base);
            baud = held == 0 ? option_model::default_baud : 115200 / held;
        }
        setup(base, option_model::divisor(baud));
    }

    // Empty when the accesses made are the list; otherwise the first that differs, both ways.
    std::string mismatch() const {
        if (made == list) return {};
        size_t i = 0;
        while (i < made.size() && i < list.size() && made[i] == list[i]) ++i;
        auto describe = [](const std::vector<port_access>& accesses, size_t at) {
            if (at >= accesses.size()) return std::string("nothing");
            char text[32];
            std::snprintf(text, sizeof text, "%s 0x%x 0x%02x", accesses[at].is_write ? "out" : "in", accesses[at].port,
                          accesses[at].value);
            return std::string(text);
        };
        return "access " + std::to_string(i) + " is " + describe(made, i) + ", the model's " + describe(list, i);
    }
};

// The fake UARTs that a chosen base reaches (one, or two for a base off an 8-byte boundary) hold the
// loader's line control and divisor latch.
inline void preset_uarts(u16 base, u8 lcr, u16 latch) {
    for (u16 group : {u16(base & ~7), u16((base + 7) & ~7)}) {
        fake_uart& uart = machine().uart(group);
        uart.lcr = lcr;
        uart.dll = u8(latch);
        uart.dlm = u8(latch >> 8);
    }
}

// The model's choice from the command line's words: "earlyprintk" in a 32-byte buffer, else "console" in
// a 64-byte one.
inline option_model::serial_choice choice_of(const std::vector<option_model::word>& words) {
    option_model::serial_choice choice;
    if (auto v = option_model::option_value_text(words, "earlyprintk", 32)) choice = option_model::earlyprintk(*v);
    if (choice.port == 0)
        if (auto v = option_model::option_value_text(words, "console", 64)) choice = option_model::console(*v);
    return choice;
}

}  // namespace uart_model
