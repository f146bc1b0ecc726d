// The console and the BIOS call layer beneath it: the teletype call, carriage return before line feed, the
// bounded wait for the serial transmitter, and the register image every call starts from.
#include <gtest/gtest.h>

#include <cstring>

#include "setup/console.h"
#include "tests/unit/setup/setup_fixture.h"

namespace {

class Console : public setup_state::SetupTest {};

TEST_F(Console, ScreenOnlyWithoutSerialPort) {
    console_write("a\nb\r");
    EXPECT_EQ(screen(), "a\r\nb\r");
    EXPECT_TRUE(machine().accesses.empty());
    for (const auto& call : bios().calls) {
        EXPECT_EQ(call.vector, 0x10);
        EXPECT_EQ(call.in.ah, 0x0e);
        EXPECT_EQ(call.in.bx, 7);
        EXPECT_EQ(call.in.cx, 1);
        EXPECT_EQ(call.in.eflags, eflags_carry);
    }
}

TEST_F(Console, BothOutputsWithASerialPort) {
    serial_base_port = 0x3f8;
    console_write("a\nb");
    EXPECT_EQ(screen(), "a\r\nb");
    EXPECT_EQ(serial(), "a\r\nb");
    EXPECT_EQ(machine().pauses, 0u);
}

TEST_F(Console, ASerialLineThatNeverReportsReadyCostsFfffReadsAChar) {
    serial_base_port = 0x2f8;
    machine().uart(0x2f8).busy_reads = -1;
    console_put_char('x');
    EXPECT_EQ(machine().uart(0x2f8).lsr_reads, 0xffffu);
    EXPECT_EQ(machine().pauses, 0xfffeu);  // between reads, not before the first
    EXPECT_EQ(serial(0x2f8), "x");

    machine().uart(0x2f8).busy_reads = 3;
    machine().uart(0x2f8).lsr_reads = 0;
    machine().pauses = 0;
    console_put_char('y');
    EXPECT_EQ(machine().uart(0x2f8).lsr_reads, 4u);
    EXPECT_EQ(machine().pauses, 3u);
}

TEST_F(Console, ClearBiosRegistersPresetsTheCarryAndTheSegments) {
    real_mode().fs = 0xb800;
    real_mode().gs = 0x1234;
    bios_register_block r;
    std::memset(&r, 0x5a, sizeof r);
    clear_bios_registers(r);
    EXPECT_EQ(r.eflags, eflags_carry);
    EXPECT_EQ(r.ds, real_mode().segment);
    EXPECT_EQ(r.es, real_mode().segment);
    EXPECT_EQ(r.fs, 0xb800);
    EXPECT_EQ(r.gs, 0x1234);
    EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx | r.esi | r.edi | r.ebp | r.stack_pointer_slot, 0u);
}

}  // namespace
