// The A20 line: the wrap-around test, the 8042 handshake, the order of the methods and the give-up; and
// leaving real mode: the hook or interrupts and NMI off, the coprocessor, the interrupt controllers, the
// tables and the 32-bit jump.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/port_io.h"
#include "setup/leave_real_mode.h"
#include "tests/unit/setup/setup_fixture.h"

namespace {

constexpr u32 test_location = 0x200;

class A20 : public setup_state::SetupTest {
protected:
    void reset() override {
        SetupTest::reset();
        const u32 marker = 0x5a5a1234;
        real_mode().store(test_location, &marker, 4);
    }
    static u32 test_word() {
        u32 v;
        std::memcpy(&v, &real_mode().memory[test_location], 4);
        return v;
    }
    static std::vector<port_access> kbc_writes() {
        std::vector<port_access> out;
        for (const auto& a : machine().writes(0x60, 0x64))
            if (a.port == 0x60 || a.port == 0x64) out.push_back(a);
        return out;
    }
};

TEST_F(A20, WrapAroundTestLeavesTheTestWordUnchanged) {
    EXPECT_FALSE(a20_is_open(32));
    EXPECT_EQ(test_word(), 0x5a5a1234u);
    EXPECT_EQ(machine().delay_writes, 32u);
    machine().system_control_a = 0x02;
    EXPECT_TRUE(a20_is_open(32));
    EXPECT_EQ(test_word(), 0x5a5a1234u);
    EXPECT_EQ(machine().delay_writes, 33u);  // the first alias read differed
}

TEST_F(A20, AlreadyOpenTouchesNothing) {
    machine().a20_by_firmware = true;
    EXPECT_EQ(open_a20_gate(), 0);
    EXPECT_TRUE(bios().calls.empty());
    EXPECT_TRUE(machine().accesses.empty());
}

TEST_F(A20, FirmwareOpensItAndTheControllerIsNeverTouched) {
    machine().firmware_opens_a20 = true;
    EXPECT_EQ(open_a20_gate(), 0);
    ASSERT_EQ(bios().calls.size(), 1u);
    EXPECT_EQ(bios().calls[0].vector, 0x15);
    EXPECT_EQ(bios().calls[0].in.ax, 0x2401);
    EXPECT_TRUE(machine().accesses.empty());
}

TEST_F(A20, KeyboardControllerSequence) {
    machine().kbc.output.push_back(0xfa);  // a stale byte is read and dropped
    EXPECT_EQ(open_a20_gate(), 0);
    const std::vector<port_access> expected = {{true, 0x64, 0xd1}, {true, 0x60, 0xdf}, {true, 0x64, 0xff}};
    EXPECT_EQ(kbc_writes(), expected);
    EXPECT_EQ(machine().kbc.data_reads, 1u);
    EXPECT_TRUE(machine().writes(0x92, 0x92).empty());
    EXPECT_EQ(test_word(), 0x5a5a1234u);
}

TEST_F(A20, PortNinetyTwoWhenTheControllerFails) {
    machine().kbc.obeys_output_port = false;
    machine().system_control_a = 0x01 | 0x10;  // the reset bit is never written back as 1
    EXPECT_EQ(open_a20_gate(), 0);
    const auto writes = machine().writes(0x92, 0x92);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].value, 0x12);
}

TEST_F(A20, ControllerThatNeverEmptiesIsSkipped) {
    machine().kbc.busy_reads = -1;
    EXPECT_EQ(kbc_wait_input_empty(), -1);
    EXPECT_EQ(machine().kbc.status_reads, 100000u);

    machine().kbc.status_reads = 0;
    EXPECT_EQ(open_a20_gate(), 0);  // port 0x92 opens it in the first attempt
    EXPECT_TRUE(kbc_writes().empty());
    EXPECT_EQ(machine().kbc.status_reads, 100000u);
}

TEST_F(A20, AbsentControllerCostsThirtyTwoStatusReads) {
    machine().kbc.present = false;
    EXPECT_EQ(kbc_wait_input_empty(), -1);
    EXPECT_EQ(machine().kbc.status_reads, 32u);
    EXPECT_EQ(machine().kbc.data_reads, 31u);  // bit 0 of 0xff: the data port is read and dropped

    machine().kbc.busy_reads = 3;
    machine().kbc.present = true;
    machine().kbc.status_reads = 0;
    port_write8(0x64, 0xff);  // the controller is busy for three status reads after a write
    machine().kbc.status_reads = 0;
    EXPECT_EQ(kbc_wait_input_empty(), 0);
    EXPECT_EQ(machine().kbc.status_reads, 4u);
}

class LeaveRealMode : public A20 {
protected:
    static entered_32bit leave() { return setup_state::until_32bit(leave_real_mode); }
};

TEST_F(LeaveRealMode, QuietensTheMachineAndEntersThe32BitEntry) {
    machine().system_control_a_gates_a20 = true;
    machine().kbc.obeys_output_port = true;
    setup_block.protocol_header.protected_entry_address = 0x100000;
    const entered_32bit e = leave();
    EXPECT_EQ(e.entry_address, 0x100000u);
    EXPECT_EQ(e.block_linear, u32(real_mode().segment) * 16 + near_offset(&setup_block));
    EXPECT_FALSE(real_mode().interrupts_enabled);
    EXPECT_EQ(machine().writes(0x70, 0x70), (std::vector<port_access>{{true, 0x70, 0x80}}));
    const std::vector<port_access> quiet = {{true, 0xf0, 0}, {true, 0xf1, 0}, {true, 0xa1, 0xff}, {true, 0x21, 0xfb}};
    std::vector<port_access> seen;
    for (const auto& a : machine().writes())
        if (a.port == 0xf0 || a.port == 0xf1 || a.port == 0xa1 || a.port == 0x21) seen.push_back(a);
    EXPECT_EQ(seen, quiet);

    ASSERT_EQ(real_mode().interrupt_table_loads.size(), 1u);
    EXPECT_EQ(real_mode().interrupt_table_loads[0].limit, 0);
    EXPECT_EQ(real_mode().interrupt_table_loads[0].base, 0u);
    ASSERT_EQ(real_mode().global_table_loads.size(), 1u);
    const descriptor_table_register gdt = real_mode().global_table_loads[0];
    EXPECT_EQ(gdt.limit, 0x27);
    const u16 offset = u16(gdt.base - u32(real_mode().segment) * 16);
    const u64* table = static_cast<const u64*>(near_pointer(offset));
    EXPECT_EQ(table[0], 0u);
    EXPECT_EQ(table[1], 0u);
    EXPECT_EQ(table[2], 0x00cf9b000000ffffull);
    EXPECT_EQ(table[3], 0x00cf93000000ffffull);
    const u8 tss[8] = {0x67, 0x00, 0x00, 0x10, 0x00, 0x89, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(&table[4], tss, 8), 0);
    EXPECT_TRUE(real_mode().hook_calls.empty());
}

TEST_F(LeaveRealMode, AHookReplacesInterruptAndNmiMasking) {
    setup_block.protocol_header.real_mode_exit_hook = 0x90000123;
    leave();
    EXPECT_EQ(real_mode().hook_calls, std::vector<u32>{0x90000123});
    EXPECT_TRUE(real_mode().interrupts_enabled);
    EXPECT_TRUE(machine().writes(0x70, 0x70).empty());
}

// 255 attempts, each through the firmware, the controller (absent here: its status reads 0xff, so its
// sequence is skipped) and port 0x92, each ending in a test that finds the line closed; then the message and
// the halt, with nothing of the protected-mode switch done.
TEST_F(LeaveRealMode, A20GivesUpAfter255AttemptsAndHalts) {
    machine().a20_stuck_closed = true;
    machine().kbc.present = false;
    machine().record_accesses = false;
    EXPECT_THROW(leave_real_mode(), halted);
    EXPECT_EQ(screen(), "A20 gate not responding, unable to boot...\r\n");
    EXPECT_EQ(bios().calls_to(0x15, 0x24, 0x01).size(), 255u);
    EXPECT_EQ(machine().kbc.status_reads, 255u * 32);
    // Each test writes its n values and the test word back: three short tests and the long one after port
    // 0x92 in every attempt.
    EXPECT_EQ(real_mode().memory_writes, 255u * (3 * (32 + 1) + (0x200000 + 1)));
    EXPECT_EQ(machine().system_control_a, 0x02);
    EXPECT_EQ(test_word(), 0x5a5a1234u);
    EXPECT_TRUE(real_mode().global_table_loads.empty());
    EXPECT_TRUE(real_mode().interrupt_table_loads.empty());
}

}  // namespace
