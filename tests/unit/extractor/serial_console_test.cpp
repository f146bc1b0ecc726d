// The early serial console: the "earlyprintk" and "console" grammar and the exact 16550 programming sequence.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "extractor/globals.h"
#include "extractor/serial_console.h"
#include "tests/fakes/fake_platform.h"
#include "tests/unit/extractor/extractor_test_support.h"

namespace {

// Line control that the UART holds before the console touches it; the read-back path must restore it.
constexpr u8 loader_lcr = 0x1b;

std::string describe(const port_access& a) {
    char text[32];
    std::snprintf(text, sizeof text, "%s %03x %02x", a.is_write ? "out" : "in ", a.port, a.value);
    return text;
}

std::vector<std::string> describe(const std::vector<port_access>& accesses) {
    std::vector<std::string> out;
    for (const auto& a : accesses) out.push_back(describe(a));
    return out;
}

// The accesses of reading the divisor latch back: LCR read, latch on, DLL and DLM read, LCR restored.
void append_latch_read(std::vector<port_access>& out, u16 base, u16 latch) {
    out.push_back({false, u16(base + 3), loader_lcr});
    out.push_back({true, u16(base + 3), u8(loader_lcr | 0x80)});
    out.push_back({false, u16(base + 0), u8(latch)});
    out.push_back({false, u16(base + 1), u8(latch >> 8)});
    out.push_back({true, u16(base + 3), loader_lcr});
}

// serial_setup's accesses: LCR 3, IER 0, FCR 0, MCR 3, LCR read (3), LCR | 0x80, DLL, DLM, LCR & 0x7f.
void append_setup(std::vector<port_access>& out, u16 base, u16 divisor) {
    out.push_back({true, u16(base + 3), 0x03});
    out.push_back({true, u16(base + 1), 0x00});
    out.push_back({true, u16(base + 2), 0x00});
    out.push_back({true, u16(base + 4), 0x03});
    out.push_back({false, u16(base + 3), 0x03});
    out.push_back({true, u16(base + 3), 0x83});
    out.push_back({true, u16(base + 0), u8(divisor)});
    out.push_back({true, u16(base + 1), u8(divisor >> 8)});
    out.push_back({true, u16(base + 3), 0x03});
}

class SerialConsole : public extractor_test::ExtractorWithBlock {};

struct console_case {
    std::string command_line;
    u32 port;              // serial_base_port afterwards; 0: no console, no port access at all
    u16 divisor;           // written to the divisor latch
    bool reads_latch = false;  // the rate comes from the latch the UART already holds
    u16 latch = 0;         // the latch before the console runs
};

TEST_F(SerialConsole, OptionGrammarProgramsTheUart) {
    const console_case cases[] = {
        // "earlyprintk": [serial][,0x<port>|,ttyS<n>][,<baud>], default 9600 (divisor 12).
        {"earlyprintk=serial,ttyS1,57600", 0x2f8, 2},
        {"earlyprintk=serial", 0x3f8, 12},
        {"earlyprintk=ttyS1", 0x2f8, 12},
        {"earlyprintk=ttyS1,57600", 0x2f8, 2},
        {"earlyprintk=,ttyS1,19200", 0x2f8, 6},
        {"earlyprintk=serial,0x2e8,38400", 0x2e8, 3},
        {"earlyprintk=serial,0x2f8", 0x2f8, 12},
        {"earlyprintk=serial,0x0,115200", 0x3f8, 12},  // port 0: 0x3f8, rate parsed from "0x0,115200"
        {"earlyprintk=serial,0x", 0x3f8, 12},
        {"earlyprintk=serial,57600", 0x3f8, 2},
        {"earlyprintk=serialfoo", 0x3f8, 12},
        {"earlyprintk=ttyS2", 0x3f8, 12},
        {"earlyprintk=ttyS", 0x3f8, 12},
        {"earlyprintk=serial,ttyS1,0", 0x2f8, 12},
        {"earlyprintk=serial,ttyS", 0x3f8, 12},
        {"earlyprintk=serial,ttyS1,0x1c200", 0x2f8, 1},
        {"earlyprintk=serial,ttyS1,0700", 0x2f8, 257},  // octal 448 baud; the divisor needs DLM
        {"earlyprintk=serial,300", 0x3f8, 384},
        {"earlyprintk=serial,230400", 0x3f8, 1},         // above 115200: the fastest rate, divisor 1
        {"earlyprintk=serial,ttyS0,230400", 0x3f8, 1},
        {"earlyprintk=serial,1", 0x3f8, 0xffff},         // below 2: the slowest rate, divisor 0xffff
        {"earlyprintk=serial,4294986496", 0x3f8, 6},   // the low 32 bits of the rate (2^32 + 19200)
        {"earlyprintk=serial,0x2e8,38400 earlyprintk=ttyS1", 0x2f8, 12},  // the last option counts
        {"earlyprintk=ttyS1,0x" + std::string(23, '0') + "1c200", 0x2f8, 12},  // parsed from 31 bytes only
        {"earlyprintk=vga", 0, 0},
        {"earlyprintk=ttyS10,19200", 0x2f8, 12},  // "ttyS" and one more byte: the rate text is "0,19200"
        {"earlyprintk", 0, 0},
        // "console", only when "earlyprintk" configured nothing.
        {"earlyprintk=vga console=uart,io,0x2f8,0x2580", 0x2f8, 12},
        {"earlyprintk= console=uart,io,0x2f8,4800", 0x2f8, 24},
        {"earlyprintk=serial console=uart,io,0x2f8,115200", 0x3f8, 12},
        {"console=uart8250,io,0x3f8,115200", 0x3f8, 1},
        {"console=uart,io,760,38400", 760, 3},
        {"console=uart,io,01370,38400", 0x2f8, 3},
        {"console=uart,io,0x102f8,9600", 0x102f8, 12},  // I/O through the low 16 bits
        {"console=uart,io,0x3f8,230400", 0x3f8, 1},
        {"console=uart,io,0x3f8,1", 0x3f8, 0xffff},
        {"earlyprintk=serial,4294967295", 0x3f8, 1},  // a rate of 2^32 - 1, not a negative one
        {"console=ttyS0,115200", 0, 0},
        {"console=uart,io,0", 0, 0},
        {"console=uart,io,x", 0, 0},
        {"console=uart8250,io,", 0, 0},
        {"console=uart8250,mmio,0x3f8", 0, 0},
        {"console=", 0, 0},
        {"", 0, 0},
        // Without a rate the UART keeps the one its divisor latch holds.
        {"console=uart,io,0x3f8", 0x3f8, 12, true, 12},
        {"console=uart,io,0x3f8x", 0x3f8, 12, true, 12},
        {"console=uart8250,io,0x2f8", 0x2f8, 384, true, 384},
        {"console=uart,io,0x3f8", 0x3f8, 1, true, 1},
        {"console=uart,io,0x3f8", 0x3f8, 0xffff, true, 0xffff},  // rate 1 read back: the latch stays 0xffff
        // A rate that reads as 0 counts as no rate; a latch of 0 gives 9600. Neither divides by zero.
        {"console=uart,io,0x3f8", 0x3f8, 12, true, 0},
        {"console=uart,io,0x3f8,0", 0x3f8, 24, true, 24},
        {"console=uart,io,0x3f8,abc", 0x3f8, 24, true, 24},
        {"console=uart,io,0x3f8,abc", 0x3f8, 12, true, 0},
        {"console=uart,io,0x3f8,", 0x3f8, 6, true, 6},
        {"console=uart,io,0x3f8,0x100000000", 0x3f8, 6, true, 6},
        {"console=uart,io,0x2f8,0x" + std::string(47, '0') + "12c0", 0x2f8, 6, true, 6},  // 63 bytes only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("command line '" + c.command_line + "'");
        reset();
        set_command_line(c.command_line);
        const u16 base = u16(c.port);
        if (c.port != 0) {
            fake_uart& uart = machine().uart(base);
            uart.lcr = loader_lcr;
            uart.dll = u8(c.latch);
            uart.dlm = u8(c.latch >> 8);
        }

        serial_console_from_options();

        EXPECT_EQ(serial_base_port, c.port);
        std::vector<port_access> expected;
        if (c.port != 0) {
            if (c.reads_latch) append_latch_read(expected, base, c.latch);
            append_setup(expected, base, c.divisor);
        }
        EXPECT_EQ(describe(machine().accesses), describe(expected));
        if (c.port != 0) {
            const fake_uart& uart = machine().uart(base);
            EXPECT_EQ(uart.lcr, 0x03);
            EXPECT_EQ(uart.ier, 0x00);
            EXPECT_EQ(uart.fcr, 0x00);
            EXPECT_EQ(uart.mcr, 0x03);
            EXPECT_EQ(uart.dll | uart.dlm << 8, c.divisor);
        }
    }
}

TEST_F(SerialConsole, NoCommandLineNoConsole) {
    serial_console_from_options();
    EXPECT_EQ(serial_base_port, 0u);
    EXPECT_TRUE(machine().accesses.empty());
}

TEST_F(SerialConsole, SetupDividesTheClockByTheRate) {
    struct setup_case {
        u32 port;
        s32 baud;
        u16 divisor;
    };
    const setup_case cases[] = {
        {0x3f8, 115200, 1}, {0x2f8, 9600, 12}, {0x3f8, 110, 1047}, {0x3f8, 50, 2304}, {0x3f8, 2, 57600},
        // The divisor stays within 1 to 0xffff: the nearest rate the UART can run.
        {0x2e8, 115201, 1}, {0x3f8, 230400, 1}, {0x3f8, 1, 0xffff}, {0x3f8, 0, 0xffff},
        {0x3f8, -1, 1},  // a parsed rate of 2^32 - 1
        {0x3f8, s32(0x80000000u), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "port 0x" << std::hex << c.port << std::dec << " baud " << c.baud);
        reset();
        serial_setup(c.port, c.baud);
        std::vector<port_access> expected;
        append_setup(expected, u16(c.port), c.divisor);
        EXPECT_EQ(describe(machine().accesses), describe(expected));
        EXPECT_EQ(serial_base_port, c.port);
    }
}

}  // namespace
