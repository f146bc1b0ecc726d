// The setup's serial console twin: the grammar through the setup's lookup, the UART programming, the
// divisor kept within 1 to 0xffff, and the "console" path without a division by zero.
#include <gtest/gtest.h>

#include <string>

#include "setup/serial_console.h"
#include "tests/unit/setup/setup_fixture.h"

namespace {

class SerialConsole : public setup_state::SetupTest {
protected:
    void command_line(const std::string& text) {
        setup_block.protocol_header.command_line_address = put_command_line(0x9f000, text);
    }
    static u16 divisor(u16 base) { return u16(machine().uart(base).dll | machine().uart(base).dlm << 8); }
};

TEST_F(SerialConsole, OptionsProgramTheUart) {
    struct console_case {
        std::string command_line;
        u32 port;
        u16 divisor;
        u16 latch = 0;  // what the UART's divisor latch holds before
    };
    const console_case cases[] = {
        {"earlyprintk=serial,ttyS1,57600", 0x2f8, 2},
        {"earlyprintk=serial", 0x3f8, 12},
        {"earlyprintk=ttyS1", 0x2f8, 12},
        {"earlyprintk=serial,0x2e8,38400", 0x2e8, 3},
        {"earlyprintk=serial,0x0,115200", 0x3f8, 12},
        {"earlyprintk=vga console=uart,io,0x2f8,0x2580", 0x2f8, 12},
        {"earlyprintk=serial console=uart,io,0x2f8,115200", 0x3f8, 12},
        {"console=uart8250,io,0x3f8,115200", 0x3f8, 1},
        {"console=ttyS0,115200", 0, 0},
        // Rates the divisor latch cannot hold: the nearest one it can.
        {"earlyprintk=serial,ttyS0,230400", 0x3f8, 1},
        {"earlyprintk=serial,1", 0x3f8, 0xffff},
        {"console=uart,io,0x3f8,4294967295", 0x3f8, 1},
        // Without a rate, or with one that reads as 0, the latch's rate; a latch of 0 gives 9600.
        {"console=uart,io,0x3f8", 0x3f8, 12, 12},
        {"console=uart,io,0x3f8", 0x3f8, 12, 0},
        {"console=uart,io,0x3f8,0", 0x3f8, 24, 24},
        {"console=uart,io,0x3f8,abc", 0x3f8, 12, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("command line '" + c.command_line + "'");
        reset();
        command_line(c.command_line);
        if (c.port) {
            machine().uart(u16(c.port)).dll = u8(c.latch);
            machine().uart(u16(c.port)).dlm = u8(c.latch >> 8);
        }
        serial_console_from_options();
        EXPECT_EQ(serial_base_port, c.port);
        if (c.port) {
            EXPECT_EQ(divisor(u16(c.port)), c.divisor);
            EXPECT_EQ(machine().uart(u16(c.port)).lcr, 0x03);
            EXPECT_EQ(machine().uart(u16(c.port)).mcr, 0x03);
        } else {
            EXPECT_TRUE(machine().accesses.empty());
        }
    }
}

TEST_F(SerialConsole, NoConsoleFromACommandLineAbove1MiB) {
    real_mode().store(0x100000, "earlyprintk=serial", 19);
    setup_block.protocol_header.command_line_address = 0x100000;
    serial_console_from_options();
    EXPECT_EQ(serial_base_port, 0u);
    EXPECT_TRUE(machine().accesses.empty());
}

TEST_F(SerialConsole, SetupWritesTheExactSequence) {
    serial_setup(0x2f8, 57600);
    const std::vector<port_access> expected = {
        {true, 0x2fb, 0x03}, {true, 0x2f9, 0x00}, {true, 0x2fa, 0x00}, {true, 0x2fc, 0x03}, {false, 0x2fb, 0x03},
        {true, 0x2fb, 0x83}, {true, 0x2f8, 0x02}, {true, 0x2f9, 0x00}, {true, 0x2fb, 0x03},
    };
    EXPECT_EQ(machine().accesses, expected);
    EXPECT_EQ(serial_base_port, 0x2f8u);
}

}  // namespace
