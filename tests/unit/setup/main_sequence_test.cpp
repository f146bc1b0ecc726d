// The main sequence: the header copy, the legacy command line, "debug", the heap limit and the old-loader
// warning, the refused processor, the order of the BIOS queries, too little memory for the kernel, and the
// missing-signature stop.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "setup/main_sequence.h"
#include "tests/unit/setup/setup_fixture.h"

namespace {

class MainSequence : public setup_state::SetupTest {
protected:
    void reset() override {
        SetupTest::reset();
        setup_state::fit_processor();
        machine().firmware_opens_a20 = true;
    }

    // Runs the main sequence to its jump into 32-bit code.
    static entered_32bit run() { return setup_state::until_32bit(run_setup); }

    // The sequence of (vector, AH, AL) of every BIOS call but the teletype's.
    static std::vector<std::string> services() {
        std::vector<std::string> out;
        char text[16];
        for (const auto& c : bios().calls) {
            if (c.vector == 0x10 && c.in.ah == 0x0e) continue;
            std::snprintf(text, sizeof text, "%02x/%02x%02x", c.vector, c.in.ah, c.in.al);
            if (out.empty() || out.back() != text) out.push_back(text);
        }
        return out;
    }
};

TEST_F(MainSequence, BuildsTheBlockAndLeavesForThe32BitEntry) {
    setup_protocol_header.protected_entry_address = 0x100000;
    bios().ranges = {{0, 0x9fc00, 1}, {0x100000, 0x7ee0000, 1}};
    const entered_32bit e = run();
    EXPECT_EQ(e.entry_address, 0x100000u);
    EXPECT_EQ(e.block_linear, u32(real_mode().segment) * 16 + near_offset(&setup_block));
    EXPECT_EQ(std::memcmp(&setup_block.protocol_header, &setup_protocol_header, sizeof setup_protocol_header), 0);
    EXPECT_EQ(setup_block.memory_range_count, 2);
    EXPECT_EQ(setup_block.performance_state_info[0], 0x47534943u);  // level 64: the query is made
    EXPECT_EQ(screen(), "");
    const std::vector<std::string> expected = {
        "15/ec00",                     // long-mode notice
        "15/e820", "15/e801", "15/8800",  // memory map
        "16/0200", "16/0305",          // keyboard
        "15/c000",                     // configuration table
        "15/e980",                     // performance states
        "10/0300", "10/0f00",          // the video state
        "10/1200", "10/4f00",          // the adapter without EGA services, no VBE
        "10/0f00", "10/0003",          // the default request: 80x25
        "10/0300", "10/0f00",          // the video state again
        "10/0200", "10/0300",          // the screen put back, with its cursor
        "15/2401",                     // A20
    };
    EXPECT_EQ(services(), expected);
    const bios_register_block notice = bios().calls_to(0x15, 0xec)[0];
    EXPECT_EQ(notice.ebx, 2u);
}

TEST_F(MainSequence, LegacyCommandLine) {
    struct legacy_case {
        const char* what;
        u32 loader_address;
        u16 signature;
        u16 offset;
        u32 expected;
    };
    const u32 setup_linear = u32(0x1000) * 16;
    const legacy_case cases[] = {
        {"offset below the bound: the setup segment", 0, 0xa33f, 0x7fff, setup_linear + 0x7fff},
        {"offset at the bound: segment 0x9000", 0, 0xa33f, 0x8000, 0x98000},
        {"no signature", 0, 0xa33e, 0x100, 0},
        {"the loader's address wins", 0x20000, 0xa33f, 0x100, 0x20000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        setup_protocol_header.command_line_address = c.loader_address;
        setup_legacy_command_line = {c.signature, c.offset};
        run();
        EXPECT_EQ(setup_block.protocol_header.command_line_address, c.expected);
    }
}

TEST_F(MainSequence, DebugPrintsTheEarlyConsoleLineOnBothOutputs) {
    setup_protocol_header.command_line_address = put_command_line(0x20000, "earlyprintk=serial,ttyS0,115200 debug");
    run();
    EXPECT_EQ(screen(), "early console in setup code\r\n");
    EXPECT_EQ(serial(), "early console in setup code\r\n");
    EXPECT_EQ(serial_base_port, 0x3f8u);

    reset();  // the legacy form at offset 0x100 of the setup segment
    setup_legacy_command_line = {0xa33f, 0x100};
    put_command_line(0x10100, "debug");
    run();
    EXPECT_EQ(screen(), "early console in setup code\r\n");

    reset();  // no command line at all
    run();
    EXPECT_EQ(screen(), "");
}

TEST_F(MainSequence, HeapLimit) {
    struct heap_case {
        const char* what;
        u8 flags;
        u16 heap_end;
        u32 stack;
        u32 limit;
    };
    const heap_case cases[] = {
        {"bounded by the stack", 0x81, 0xfe00, 0xff00, 0xfd00},
        {"bounded by setup_heap_end", 0x81, 0x8000, 0xff00, 0x8200},
        {"no heap for an old loader", 0x01, 0xfe00, 0xff00, setup_state::data_end_offset},
        {"a stack below the margin leaves nothing", 0x81, 0xfe00, 0x100, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        setup_protocol_header.startup_flags = c.flags;
        setup_protocol_header.setup_heap_end = c.heap_end;
        real_mode().esp = c.stack;
        run();
        EXPECT_EQ(setup_heap_limit, c.limit);
        EXPECT_EQ(setup_heap_next, setup_state::data_end_offset);
        EXPECT_EQ(screen(), c.flags & 0x80 ? "" : "WARNING: Ancient bootloader, some functionality may be limited!\r\n");
    }
}

TEST_F(MainSequence, ARefusedProcessorHaltsBeforeAnyQuery) {
    cpu().leaves[0x80000001] = {};
    EXPECT_THROW(run_setup(), halted);
    EXPECT_EQ(screen(),
              "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
              "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
    EXPECT_TRUE(bios().calls_to(0x15, 0xe8, 0x20).empty());
    EXPECT_TRUE(real_mode().global_table_loads.empty());
}

TEST_F(MainSequence, TooLittleMemoryForTheKernelHaltsAfterTheMemoryQueries) {
    setup_protocol_header.protected_entry_address = 0x100000;
    setup_protocol_header.memory_needed = 0x4216000;  // [16 MiB, 82 MiB): beyond a 64 MiB machine's RAM
    setup_protocol_header.command_line_address = put_command_line(0x20000, "earlyprintk=serial,ttyS0,115200");
    bios().ranges = {{0, 0x9fc00, 1}, {0x100000, 0x3ee0000, 1}};
    EXPECT_THROW(run_setup(), halted);
    const char* message = "Unable to boot - not enough free memory for the kernel.\r\n";
    EXPECT_EQ(screen(), message);
    EXPECT_EQ(serial(), message);
    EXPECT_TRUE(bios().calls_to(0x16, 0x02).empty());  // nothing after the memory queries
    EXPECT_TRUE(real_mode().global_table_loads.empty());
}

TEST_F(MainSequence, MissingSignatureUsesTheTeletypeOnly) {
    serial_base_port = 0x3f8;  // what uncleared data may hold
    EXPECT_THROW(report_missing_setup_signature(), halted);
    EXPECT_EQ(screen(), "\aNo setup signature found...\r\n");
    EXPECT_TRUE(machine().accesses.empty());
}

}  // namespace
