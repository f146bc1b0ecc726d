// The BIOS queries: E820 with its stop rules, E801 and 88h, the configuration-table copy, the keyboard,
// the long-mode notice and the performance-state query.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "setup/system_queries.h"
#include "tests/unit/setup/setup_fixture.h"

namespace {

// Expected in EDX on E820 requests.
constexpr u32 smap = 0x534d4150;

// Builds n ranges whose base, length and type vary with the index, so a skipped, repeated or
// swapped entry shows up. Entry 6, for example, has base 0x600000, length 0x1006 and type 2; types
// cycle through 1 to 5.
std::vector<memory_range_entry> ranges(u32 n) {
    std::vector<memory_range_entry> out;
    for (u32 i = 0; i < n; ++i) out.push_back({u64(i) << 20, 0x1000 + i, 1 + i % 5});
    return out;
}

// A byte comparison, so a difference in one field is enough to fail, and so would be one in
// padding if the entry had any.
bool same(const memory_range_entry& a, const memory_range_entry& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Tests that run several cases call SetUp() again before each one; the call counts and block
// fields they check have to start afresh.
class SystemQueries : public setup_state::SetupTest {};

TEST_F(SystemQueries, E820RangesAsReturnedInOrder) {
    bios().ranges = ranges(3);
    bios().ranges[1].range_type = 0x1234;  // no type check
    EXPECT_EQ(collect_memory_map(), 0);
    ASSERT_EQ(setup_block.memory_range_count, 3);
    for (u32 i = 0; i < 3; ++i) EXPECT_TRUE(same(setup_block.memory_ranges[i], bios().ranges[i])) << i;

    // Filtering on AX keeps the E801 and 88h calls, which the same collection also makes, out of
    // the count.
    const auto calls = bios().calls_to(0x15, 0xe8, 0x20);
    ASSERT_EQ(calls.size(), 3u);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[i].eax, 0xe820u);
        // ECX is the room offered for one range: 20 bytes, that is two 64-bit fields and a 32-bit
        // type.
        EXPECT_EQ(calls[i].ecx, 20u);
        EXPECT_EQ(calls[i].edx, smap);
        EXPECT_EQ(calls[i].ebx, i);  // the continuation returned by the call before
        // ES:DI names a scratch entry in the setup's own segment, not a slot of the block, so each
        // range reaches the block by a separate copy.
        EXPECT_EQ(calls[i].es, real_mode().segment);
        EXPECT_EQ(near_pointer(calls[i].di), &memory_range_scratch);
    }
}

TEST_F(SystemQueries, E820StopRules) {
    struct stop_case {
        const char* what;
        u32 offered;
        bool carry_after_last;
        int wrong_signature_call;
        u32 calls;
        u32 counted;
    };
    const stop_case cases[] = {
        {"EBX 0 after the last range", 5, false, -1, 5, 5},
        {"carry on the call after the last range", 5, true, -1, 6, 5},
        {"more than 128 ranges: exactly 128, no further call", 200, false, -1, 128, 128},
        {"exactly 128 ranges", 128, false, -1, 128, 128},
        {"wrong signature on the third call", 5, false, 2, 3, 0},
        {"wrong signature on the first call", 5, false, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        bios().ranges = ranges(c.offered);
        bios().e820_carry_after_last = c.carry_after_last;
        bios().e820_wrong_signature_call = c.wrong_signature_call;
        collect_memory_map();
        EXPECT_EQ(bios().calls_to(0x15, 0xe8, 0x20).size(), c.calls);
        EXPECT_EQ(setup_block.memory_range_count, c.counted);
        // Entries copied before a wrong signature stay in the block, uncounted.
        for (int i = 0; i < c.wrong_signature_call; ++i)
            EXPECT_TRUE(same(setup_block.memory_ranges[i], bios().ranges[i])) << "entry " << i;
    }
}

TEST_F(SystemQueries, WithoutE820TheOtherServicesStillRun) {
    bios().e820_supported = false;
    EXPECT_EQ(collect_memory_map(), 0);
    EXPECT_EQ(setup_block.memory_range_count, 0);
    EXPECT_EQ(bios().calls_to(0x15, 0xe8, 0x01).size(), 1u);
    EXPECT_EQ(bios().calls_to(0x15, 0x88).size(), 1u);
    // 0x3c00 KiB below 16 MiB plus 0x100 blocks of 64 KiB gives 0x7c00 KiB. The 88h answer goes to
    // a field of its own, so neither service overwrites the other.
    EXPECT_EQ(setup_block.memory_kib_above_1m, 0x3c00u + 0x100 * 64);
    EXPECT_EQ(setup_block.screen.memory_kib_above_1m_88h, 0xfc00);
}

TEST_F(SystemQueries, E801Sizes) {
    struct e801_case {
        u16 ax, bx, cx, dx;
        u32 kib;  // 0: nothing stored
    };
    const e801_case cases[] = {
        {0, 0, 0x3c00, 0x100, 0x7c00},  // CX/DX take over: 15 MiB plus 256 blocks of 64 KiB
        {0x2000, 0x55, 0, 0, 0x2000},   // below 16 MiB only: BX is ignored
        {0x3c00, 0xffff, 0, 0, 0x3c00 + 0xffffu * 64},
        {0x3c01, 0x10, 0, 0, 0},        // more than 15 MiB below 16 MiB: nonsense
        {0, 0, 0x3c01, 0, 0},
        {0x3c00, 0x10, 0x1000, 0x20, 0x1000},  // CX non-zero: CX, and DX is ignored below 16 MiB
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "ax " << c.ax << " bx " << c.bx << " cx " << c.cx << " dx "
                                        << c.dx);
        reset();
        bios().e801_ax = c.ax;
        bios().e801_bx = c.bx;
        bios().e801_cx = c.cx;
        bios().e801_dx = c.dx;
        collect_memory_map();
        EXPECT_EQ(setup_block.memory_kib_above_1m, c.kib);
        EXPECT_EQ(bios().calls_to(0x15, 0xe8, 0x01)[0].eax, 0xe801u);
    }
}

// The carry affects the return value, as the next test shows, but not the store.
TEST_F(SystemQueries, Ah88StoresAxWhateverTheCarry) {
    bios().extended_kib = 0x3bff;
    bios().extended_carry = true;
    collect_memory_map();
    EXPECT_EQ(setup_block.screen.memory_kib_above_1m_88h, 0x3bff);
}

TEST_F(SystemQueries, FailsOnlyWhenAllThreeFail) {
    bios().e820_supported = false;
    bios().e801_supported = false;
    bios().extended_carry = true;
    EXPECT_EQ(collect_memory_map(), -1);

    reset();
    bios().e820_supported = false;
    bios().e801_ax = 0x3c01;  // E801 stores nothing
    bios().e801_cx = 0;
    bios().e801_dx = 0;
    EXPECT_EQ(collect_memory_map(), 0);  // 88h succeeded

    reset();
    bios().e801_supported = false;
    bios().extended_carry = true;
    bios().ranges = ranges(1);
    EXPECT_EQ(collect_memory_map(), 0);
}

TEST_F(SystemQueries, ConfigurationTableCopiesAtMostSixteenBytes) {
    struct table_case {
        u16 length;
        u32 copied;
    };
    for (const table_case c : {table_case{8, 8}, {32, 16}, {16, 16}, {0, 0}, {1, 1}}) {
        SCOPED_TRACE(testing::Message() << "length word " << c.length);
        reset();
        u8 table[32];
        for (u32 i = 0; i < sizeof table; ++i) table[i] = u8(0xa0 + i);
        std::memcpy(table, &c.length, 2);
        real_mode().store(0xf0000 + 0xe6f5, table, sizeof table);
        EXPECT_EQ(query_system_config_table(), 0);
        for (u32 i = 0; i < 16; ++i)
            EXPECT_EQ(setup_block.system_configuration[i], i < c.copied ? table[i] : 0) << "byte " << i;
    }
}

TEST_F(SystemQueries, ConfigurationTableAtTheEndOfItsSegmentIsReadWithoutWrapping) {
    // ES:BX = 1000:FFF8: the 16 bytes run past offset 0xffff; they are read from linear 0x1fff8 on.
    bios().config_table_segment = 0x1000;
    // 0x1000 * 16 + 0xfff8 is 0x1fff8, so byte 8 of the table lies at 0x20000, where a 16-bit
    // offset would have wrapped to 0x10000.
    bios().config_table_offset = 0xfff8;
    u8 table[16];
    for (u32 i = 0; i < sizeof table; ++i) table[i] = u8(0x40 + i);
    table[0] = 16;
    table[1] = 0;
    real_mode().store(0x1fff8, table, sizeof table);
    real_mode().memory[0x10000] = 0xee;  // what a wrapped read would see
    EXPECT_EQ(query_system_config_table(), 0);
    EXPECT_EQ(std::memcmp(setup_block.system_configuration, table, 16), 0);
}

TEST_F(SystemQueries, ConfigurationTableMissing) {
    bios().config_table_present = false;
    EXPECT_EQ(query_system_config_table(), -1);
    for (u8 b : setup_block.system_configuration) EXPECT_EQ(b, 0);
}

// A BIOS without these functions may return every register as it came, the flags too: the carry that
// clear_bios_registers presets stands, and each query counts its service as failed rather than taking the
// registers it passed in for an answer. (bios_call hands back the flags as the BIOS left them: shown on
// SeaBIOS by the boot case bios_call_on_seabios.)
TEST_F(SystemQueries, AServiceThatLeavesTheCarryAloneCountsAsFailed) {
    bios().by_ax.clear();  // no service at all: every call returns its registers as they came
    bios().by_ah.clear();
    EXPECT_EQ(collect_memory_map(), -1);
    EXPECT_EQ(setup_block.memory_range_count, 0);
    EXPECT_EQ(setup_block.memory_kib_above_1m, 0u);
    EXPECT_EQ(query_system_config_table(), -1);
    for (u8 b : setup_block.system_configuration) EXPECT_EQ(b, 0);
    EXPECT_EQ(bios().calls_to(0x15, 0xc0).size(), 1u);
}

TEST_F(SystemQueries, KeyboardFlagsAndTypematicRate) {
    bios().shift_flags = 0x63;  // the service leaves the preset carry alone: AL is taken all the same
    query_keyboard();
    EXPECT_EQ(setup_block.keyboard_flags, 0x63);
    const auto rate = bios().calls_to(0x16, 0x03, 0x05);
    ASSERT_EQ(rate.size(), 1u);
    // BX 0 asks for the shortest delay and the fastest repeat.
    EXPECT_EQ(rate[0].bx, 0);
}

TEST_F(SystemQueries, LongModeNotice) {
    announce_long_mode();
    const auto calls = bios().calls_to(0x15, 0xec, 0x00);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ebx, 2u);
    // OR-ing the registers checks in one step that they are all zero on entry.
    EXPECT_EQ(calls[0].ecx | calls[0].edx | calls[0].esi | calls[0].edi, 0u);
    // Carry goes in set, so a BIOS that ignores the call and leaves the flags alone looks like a
    // failure, not a success.
    EXPECT_EQ(calls[0].eflags, eflags_carry);
}

TEST_F(SystemQueries, PerformanceStateQueryAboveLevelFive) {
    setup_cpu.cpu_level = 64;
    bios().performance_state_carry = true;  // stored whatever the carry says
    query_performance_state();
    const auto calls = bios().calls_to(0x15, 0xe9, 0x80);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].edx, 0x47534943u);
    EXPECT_EQ(calls[0].ebx | calls[0].ecx | calls[0].esi | calls[0].edi | calls[0].ebp, 0u);
    EXPECT_EQ(setup_block.performance_state_info[0], 0x47534943u);
    EXPECT_EQ(setup_block.performance_state_info[1], 0x11u);
    EXPECT_EQ(setup_block.performance_state_info[2], 0x22u);
    EXPECT_EQ(setup_block.performance_state_info[3], 0x33u);

    reset();
    setup_cpu.cpu_level = 5;
    query_performance_state();
    EXPECT_TRUE(bios().calls.empty());
}

}  // namespace
