// The memory check: the kernel's memory image against the E820 table (any order, touching, overlapping,
// above 4 GiB), the initrd and the command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup/memory_check.h"
#include "tests/unit/setup/setup_fixture.h"

namespace {

// Feeds hand-written memory maps and header values to the memory check and compares its answers
// with worked-out ones. One test fixes where the kernel's image starts. The other builds on that
// start and asks whether the image, from there to start plus need, lies in usable RAM and clear of
// the initrd and the command line. Each verdict row passes through judge, which rebuilds the
// shared setup_block before calling kernel_memory_fits, so rows do not depend on their order.
constexpr u64 KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
constexpr u32 usable = 1, reserved = 2, acpi = 3;

// SeaBIOS's table for QEMU with ram_mib of RAM below 4 GiB (and more above it when asked).
std::vector<memory_range_entry> seabios_table(u64 ram_mib, u64 above_4g_mib = 0) {
    // The main RAM range starts at 1 MiB and stops 0x20000 below the top: for 48 MiB it ends at
    // 0x2fe0000. ram_mib must be at least 2, since with 1 the unsigned length would wrap.
    std::vector<memory_range_entry> t = {
        {0, 0x9fc00, usable},
        {0x9fc00, 0x400, reserved},
        {0xf0000, 0x10000, reserved},
        {MiB, ram_mib * MiB - MiB - 0x20000, usable},
        {ram_mib * MiB - 0x20000, 0x20000, reserved},
        {0xfffc0000, 0x40000, reserved},
    };
    // Starts at 4 GiB, so it does not touch the low RAM and cannot extend it for an image that
    // runs past the low end.
    if (above_4g_mib) t.push_back({4 * GiB, above_4g_mib * MiB, usable});
    return t;
}

struct verdict_case {
    const char* what;
    std::vector<memory_range_entry> table;
    u32 run;            // protected_entry_address
    // Counted from the start that kernel_memory_start gives, not from run: with run at 1 MiB, a
    // need of 32 MiB covers 16 to 48 MiB.
    u32 needed;         // memory_needed
    u32 initrd_address;
    // With 0 there is no initrd, even if initrd_address points into the image.
    u32 initrd_size;
    u32 command_line;
    bool fits;
};

class MemoryCheck : public setup_state::SetupTest {
protected:
    static bool judge(const verdict_case& c) {
        boot_parameter_block& b = setup_block;
        // The fixture resets once per test, not per row, so without this the ranges of a longer
        // earlier table would remain in the block.
        b = boot_parameter_block{};
        b.protocol_header = header_image_values();
        b.protocol_header.protected_entry_address = c.run;
        b.protocol_header.memory_needed = c.needed;
        b.protocol_header.initrd_address = c.initrd_address;
        b.protocol_header.initrd_size = c.initrd_size;
        b.protocol_header.command_line_address = c.command_line;
        // Copied in the row's order, so an unsorted or overlapping table reaches the check as
        // written. A table must fit the block's array and the u8 count below.
        for (u32 i = 0; i < c.table.size(); ++i) b.memory_ranges[i] = c.table[i];
        b.memory_range_count = u8(c.table.size());
        return kernel_memory_fits(b);
    }
};

TEST_F(MemoryCheck, TheKernelMemoryImageStartsWhereThePartWillLayItOut) {
    struct start_case {
        u32 run;
        u32 alignment;
        u32 start;
    } cases[] = {
        {0x100000, 0x200000, 16 * MiB},    // a part at 1 MiB: the output at 16 MiB
        {0x1234000, 0x200000, 0x1400000},  // raised to the alignment
        {0x1400000, 0x200000, 0x1400000},  // kept when aligned
        {0x90000000, 0x200000, 0x90000000},
        {0x1234000, 0x1000, 0x1234000},
    };
    for (const auto& c : cases) {
        boot_protocol_header h = header_image_values();
        h.protected_entry_address = c.run;
        h.load_alignment = c.alignment;
        EXPECT_EQ(kernel_memory_start(h), c.start) << std::hex << c.run;
    }
}

TEST_F(MemoryCheck, Verdicts) {
    const u32 top_48m = 48 * MiB - 0x20000;  // where SeaBIOS's usable RAM of a 48 MiB machine ends
    // Ends are exclusive: a 20 MiB need covers 16 to 36 MiB, so an initrd at 36 MiB fits, while
    // one from 15 MiB with size 1 MiB + 1 overlaps by a byte. Sums need 64 bits: 0xf0000000 +
    // 0x10000000 is exactly 4 GiB and fits, but would be 0 in 32 bits. An initrd at 0xffff0000 of
    // size 0x01100000 would likewise seem to end at 0x10f0000, inside the image.
    const verdict_case cases[] = {
        {"no table: nothing to judge by", {}, 0x100000, 0xf0000000, 0, 0, 0, true},
        {"64 MiB, 32 MiB needed", seabios_table(64), 0x100000, 32 * MiB, 0, 0, 0x20000, true},
        {"64 MiB, the 60 MiB kernel's need", seabios_table(64), 0x100000, 0x4216000, 0, 0, 0, false},
        {"ending exactly where usable RAM ends", seabios_table(48), 0x100000, top_48m - 16 * MiB, 0, 0, 0, true},
        {"one page more", seabios_table(48), 0x100000, top_48m - 16 * MiB + 0x1000, 0, 0, 0, false},
        {"RAM only above 4 GiB beyond the low part", seabios_table(20, 4096), 0x100000, 8 * MiB, 0, 0, 0,
         false},
        {"unsorted, touching ranges",
         {{32 * MiB, 32 * MiB, usable}, {0, 0x9fc00, usable}, {MiB, 31 * MiB, usable}}, 0x100000, 40 * MiB, 0, 0,
         0, true},
        {"overlapping usable ranges", {{MiB, 31 * MiB, usable}, {24 * MiB, 40 * MiB, usable}}, 0x100000,
         48 * MiB, 0, 0, 0, true},
        {"a hole in the middle", {{MiB, 31 * MiB, usable}, {33 * MiB, 64 * MiB, usable}}, 0x100000, 32 * MiB, 0,
         0, 0, false},
        {"a reserved range inside usable RAM", {{MiB, 127 * MiB, usable}, {40 * MiB, 0x1000, reserved}},
         0x100000, 32 * MiB, 0, 0, 0, false},
        {"ACPI data just behind the image", {{MiB, 47 * MiB, usable}, {48 * MiB, MiB, acpi}}, 0x100000,
         32 * MiB, 0, 0, 0, true},
        {"empty ranges count for nothing", {{MiB, 0, usable}, {16 * MiB, 0, reserved}, {MiB, 63 * MiB, usable}},
         0x100000, 32 * MiB, 0, 0, 0, true},
        {"a range whose end wraps around 2^64", {{MiB, ~u64(0), usable}}, 0x100000, 32 * MiB, 0, 0, 0, true},
        {"a part above 16 MiB: the output raised", {{MiB, 0x1400000 + 32 * MiB - MiB, usable}}, 0x1234000,
         32 * MiB, 0, 0, 0, true},
        {"the same one page short", {{MiB, 0x1400000 + 32 * MiB - MiB - 0x1000, usable}}, 0x1234000, 32 * MiB, 0,
         0, 0, false},
        {"a part just below 4 GiB: its output wraps around", seabios_table(4000, 4096), 0xfff00000, 32 * MiB, 0, 0, 0,
         false},
        {"an image that crosses 4 GiB", {{MiB, 8 * GiB, usable}}, 0xf0000000, 0x20000000, 0, 0, 0, false},
        {"an image that ends at 4 GiB", {{MiB, 8 * GiB, usable}}, 0xf0000000, 0x10000000, 0, 0, 0, true},
        {"the initrd at the top, over the image", seabios_table(48), 0x100000, 20 * MiB, 34 * MiB, 0x100000, 0,
         false},
        {"the initrd right behind the image", seabios_table(48), 0x100000, 20 * MiB, 36 * MiB, 0x100000, 0,
         true},
        {"the initrd's last byte on the image's first", seabios_table(48), 0x100000, 20 * MiB, 15 * MiB,
         MiB + 1, 0, false},
        {"an initrd of size 0 is none", seabios_table(48), 0x100000, 20 * MiB, 20 * MiB, 0, 0, true},
        {"an initrd whose end wraps in 32 bits", seabios_table(48), 0x100000, 20 * MiB, 0xffff0000, 0x01100000, 0,
         true},
        {"the command line inside the image", seabios_table(48), 0x100000, 20 * MiB, 0, 0, 24 * MiB,
         false},
        {"the command line within the extractor's window below it", seabios_table(48), 0x100000, 20 * MiB, 0, 0,
         16 * MiB - 0x100, false},
        {"the command line where QEMU puts it", seabios_table(48), 0x100000, 20 * MiB, 0, 0, 0x20000, true},
    };
    // EXPECT_EQ carries on after a mismatch, so one run reports every wrong row, named by its what
    // text.
    for (const auto& c : cases) EXPECT_EQ(judge(c), c.fits) << c.what;
}

}  // namespace
