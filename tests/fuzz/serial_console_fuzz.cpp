// Fuzz target: the early serial console's "earlyprintk" and "console" grammar over a command line that ends at
// a guard page, on the fake machine, against the grammar model: the port chosen, the exact 16550 programming
// sequence on that port alone, and a divisor the latch can hold.
//
// Input: the UART's line control and divisor latch before the console runs (3 bytes), then the command line.
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "extractor/globals.h"
#include "extractor/serial_console.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/option_model.h"
#include "tests/support/extractor_state.h"

namespace {

fuzz::guarded_region& text_region() {
    static fuzz::guarded_region region(0x10000);
    return region;
}

constexpr u16 delay_port = 0x80;

// The port accesses the model expects, next to the ones made: a read takes the value the fake UART gave (its
// registers follow 8-byte aligned bases only, and any base is the user's choice), a write must match.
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
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz::input_reader in{data, size};
    const u8 lcr = in.byte();
    const u16 latch = in.u16le();
    std::string text = in.rest();
    text = text.c_str();  // the scan ends at the first NUL
    if (text.size() > 0xffff - 16) text.resize(0xffff - 16);

    // The text and its NUL end at the guard page.
    char* line = reinterpret_cast<char*>(text_region().tail(text.size() + 1));
    std::memcpy(line, text.c_str(), text.size() + 1);

    reset_machine();
    extractor_state::reset_globals();
    boot_parameter_block block{};
    block.protocol_header.command_line_address = u32(reinterpret_cast<u64>(line));
    block.command_line_address_high = u32(reinterpret_cast<u64>(line) >> 32);
    boot_block = &block;

    // The model: the options' values as the 32- and 64-byte buffers hold them, then the grammar.
    const std::vector<option_model::word> words =
        option_model::words(reinterpret_cast<const u8*>(line), option_model::window_bytes(reinterpret_cast<u64>(line)));
    option_model::serial_choice choice;
    if (auto v = option_model::option_value_text(words, "earlyprintk", 32)) choice = option_model::earlyprintk(*v);
    if (choice.port == 0)
        if (auto v = option_model::option_value_text(words, "console", 64)) choice = option_model::console(*v);

    // The fake UARTs that the chosen base reaches (one, or two for a base off an 8-byte boundary) hold the
    // loader's line control and divisor latch.
    const u16 base = u16(choice.port);
    for (u16 group : {u16(base & ~7), u16((base + 7) & ~7)}) {
        fake_uart& uart = machine().uart(group);
        uart.lcr = lcr;
        uart.dll = u8(latch);
        uart.dlm = u8(latch >> 8);
    }

    serial_console_from_options();

    const std::string cmd = "command line '" + text + "'";
    FUZZ_CHECK(serial_base_port == choice.port,
               cmd + ": port " + std::to_string(serial_base_port) + ", model " + std::to_string(choice.port));
    expected_accesses expected{machine().accesses, {}};
    if (choice.port != 0) {
        u32 baud = choice.baud;
        if (baud == 0) {
            const u16 held = expected.latch_read(base);
            baud = held == 0 ? option_model::default_baud : 115200 / held;
        }
        expected.setup(base, option_model::divisor(baud));
    }
    // The divisor written (within 1 to 0xffff) is among the accesses compared.
    if (machine().accesses != expected.list) {
        const std::vector<port_access>& made = machine().accesses;
        size_t i = 0;
        while (i < made.size() && i < expected.list.size() && made[i] == expected.list[i]) ++i;
        auto describe = [](const std::vector<port_access>& list, size_t at) {
            if (at >= list.size()) return std::string("nothing");
            char text[32];
            std::snprintf(text, sizeof text, "%s 0x%x 0x%02x", list[at].is_write ? "out" : "in", list[at].port,
                          list[at].value);
            return std::string(text);
        };
        FUZZ_CHECK(false, cmd + ": access " + std::to_string(i) + " is " + describe(made, i) + ", the model's " +
                              describe(expected.list, i));
    }
    boot_block = nullptr;
    return 0;
}
