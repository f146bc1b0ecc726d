// exit_boot: the final map, ExitBootServices with its one retry, and the memory-range table.
#include "efi/exit_boot.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

using namespace fake_efi;

class ExitBoot : public EfiTest {
protected:
    void prepare() override {
        EfiTest::prepare();
        block = map_block();
    }
    // n one-page ranges with gaps between them, so that none merges.
    static std::vector<fake_memory_descriptor> separate_ranges(u32 n, u32 type = conventional_memory) {
        std::vector<fake_memory_descriptor> map;
        for (u32 i = 0; i < n; ++i) map.push_back({type, 0x100000 + u64(i) * 0x20000, 1});
        return map;
    }
    std::vector<memory_range_entry> ranges() const {
        return {block->memory_ranges, block->memory_ranges + block->memory_range_count};
    }
    std::vector<u64> records() const {
        std::vector<u64> out;
        for (u64 r = block->protocol_header.linked_record_list; r != 0; r = physical<linked_record>(r)->next_record)
            out.push_back(r);
        return out;
    }
    std::vector<u64> pool_sizes() const {
        std::vector<u64> sizes;
        for (const fake_call& c : fw.calls_to("AllocatePool")) sizes.push_back(c.args[1]);
        return sizes;
    }
    u64 map_address() const {
        return (u64(block->firmware_info.memory_map_high) << 32) | block->firmware_info.memory_map_low;
    }
    boot_parameter_block* block = nullptr;
};
KORVU_EFI_WIDTHS(ExitBoot);

TEST_P(ExitBoot, RecordsTheFinalMapAndLeavesBootServices) {
    fw.memory_map = separate_ranges(5);
    fw.descriptor_version = 1;
    ASSERT_EQ(exit_boot(block), exit_boot_result::done);
    EXPECT_TRUE(fw.exited);
    const firmware_info_area& info = block->firmware_info;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.loader_signature), 4), wide() ? "EL64" : "EL32");
    EXPECT_EQ((u64(info.system_table_high) << 32) | info.system_table_low, fw.system_table);
    if (wide()) {
        EXPECT_NE(info.memory_map_high, 0u) << "the fake's 64-bit pool lies above 4 GiB";
    } else {
        EXPECT_EQ(info.system_table_high | info.memory_map_high, 0u);
    }
    // The fake's descriptors are 48 bytes, more than the 40 used in the hand-built map further
    // down, so a reader of the map has to step by the reported size.
    EXPECT_EQ(info.descriptor_size, 48u);
    EXPECT_EQ(info.descriptor_version, 1u);
    EXPECT_EQ(info.memory_map_size, 5u * 48);
    EXPECT_TRUE(fw.pool.count(map_address())) << "the final map stays allocated";
    // Five pages are only 20 KiB, so this value is not a sum over the map.
    EXPECT_EQ(block->memory_kib_above_1m, 0x8000u);
    EXPECT_EQ(block->memory_range_count, 5);
    // The five descriptors take 240 bytes, so the first buffer of 0x528 bytes is large enough and
    // no second fetch is needed.
    EXPECT_EQ(pool_sizes(), std::vector<u64>{0x528}) << "no overflow buffer for a small map";
    const auto exits = fw.calls_to("ExitBootServices");
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].args[0], fw.image_handle);
    // The key must belong to the latest map, or the firmware refuses the call.
    EXPECT_EQ(exits[0].args[1], fw.map_key);
    EXPECT_TRUE(fw.console.empty());
}

TEST_P(ExitBoot, TypesMapToE820NumbersAndTypesAbove14AreSkipped) {
    // Types 0 to 16 give 17 descriptors, of which 15 and 16 must leave no entry. The gaps prevent
    // merging, so the index in the result equals the UEFI type.
    for (u32 type = 0; type <= 16; ++type) fw.memory_map.push_back({type, 0x100000 + u64(type) * 0x20000, 2});
    ASSERT_EQ(exit_boot(block), exit_boot_result::done);
    const u32 expected[15] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7};
    const auto r = ranges();
    ASSERT_EQ(r.size(), 15u);
    for (u32 type = 0; type < 15; ++type) {
        EXPECT_EQ(r[type].range_type, expected[type]) << "UEFI type " << type;
        EXPECT_EQ(r[type].base_address, 0x100000 + u64(type) * 0x20000);
        EXPECT_EQ(r[type].range_length, 0x2000u);
    }
}

TEST_P(ExitBoot, NeighboursOfTheSameE820TypeMerge) {
    fw.memory_map = {
        typed(loader_code, 0x100000, 0x10000),            // usable
        typed(conventional_memory, 0x110000, 0x20000),    // usable, adjacent: merges
        {15, 0x130000, 4},                               // no entry, does not end the run
        typed(boot_services_data, 0x130000, 0x10000),     // usable, adjacent to the run: merges
        typed(acpi_reclaim_memory, 0x140000, 0x1000),     // another type: new entry
        typed(conventional_memory, 0x142000, 0x1000),     // a gap: new entry
        typed(runtime_services_data, 0x143000, 0x1000),   // reserved
        typed(memory_mapped_io, 0x144000, 0x1000),        // reserved, adjacent: merges
    };
    ASSERT_EQ(exit_boot(block), exit_boot_result::done);
    const auto r = ranges();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].base_address, 0x100000u);
    // 0x10000 + 0x20000 + 0x10000: three usable pieces join, although a descriptor of type 15
    // stands between the second and the third.
    EXPECT_EQ(r[0].range_length, 0x40000u);
    EXPECT_EQ(r[0].range_type, 1u);
    EXPECT_EQ(r[1].range_type, 3u);
    EXPECT_EQ(r[2].base_address, 0x142000u);
    EXPECT_EQ(r[3].base_address, 0x143000u);
    // Two pages of different UEFI types join here, because merging goes by the E820 type.
    EXPECT_EQ(r[3].range_length, 0x2000u);
    EXPECT_EQ(r[3].range_type, 2u);
}

TEST_P(ExitBoot, OneRefusalMeansAFreshMapAndASecondCall) {
    fw.memory_map = separate_ranges(3);
    fw.exit_boot_refusals = 1;
    const u64 first_key = fw.map_key;
    u64 first_map = 0;
    // The intercept runs before the fake answers. It notes the first map's address while the block
    // still holds it, then adds a range. A non-zero first_map keeps this from happening again on
    // the second call.
    fw.intercept = [&](const fake_call& c) -> std::optional<u64> {
        if (c.service == "ExitBootServices" && first_map == 0) {
            first_map = map_address();
            fw.memory_map.push_back({conventional_memory, 0x4000000, 16});  // the map changed meanwhile
        }
        return std::nullopt;
    };
    ASSERT_EQ(exit_boot(block), exit_boot_result::done);
    const auto exits = fw.calls_to("ExitBootServices");
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_EQ(exits[0].args[1], first_key);
    EXPECT_EQ(exits[1].args[1], fw.map_key);
    EXPECT_NE(first_key, fw.map_key);
    EXPECT_FALSE(fw.pool.count(first_map)) << "the refused map is released";
    EXPECT_EQ(block->firmware_info.memory_map_size, 4u * 48) << "firmware_info describes the second map";
    EXPECT_EQ(block->memory_range_count, 4);
}

TEST_P(ExitBoot, FailuresWhileBootServicesAreOnPrintTheMessage) {
    struct failure {
        const char* name;
        u32 refusals;
        // The name "overflow" is no service: the intercept turns it into a failing AllocatePool of
        // the overflow buffer's size.
        const char* failing_service;  // its first call fails
    };
    const failure cases[] = {
        {"ExitBootServices refuses twice", 2, nullptr},
        {"the map cannot be fetched", 0, "GetMemoryMap"},
        {"no overflow buffer", 0, "overflow"},
    };
    for (const failure& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one firmware and block, so the log, console and pool are emptied to make
        // the checks below count this case alone.
        fw.calls.clear();
        fw.console.clear();
        fw.pool.clear();
        // Only a map of more than 128 descriptors asks for an overflow buffer, so that case gets
        // 140 and the others 3.
        fw.memory_map = separate_ranges(std::string(c.failing_service ? c.failing_service : "") == "overflow" ? 140 : 3);
        fw.exit_boot_refusals = c.refusals;
        fw.intercept = [&](const fake_call& call) -> std::optional<u64> {
            if (!c.failing_service) return std::nullopt;
            // 140 - 128 = 12 extra entries of 20 bytes plus a 16-byte header make 256 bytes, a
            // size that the map buffers do not have.
            if (std::string(c.failing_service) == "overflow")
                return call.service == "AllocatePool" && call.args[1] == 12u * 20 + 16 ? std::optional<u64>(out_of_resources)
                                                                                    : std::nullopt;
            return call.service == c.failing_service ? std::optional<u64>(device_error) : std::nullopt;
        };
        EXPECT_EQ(exit_boot(block), exit_boot_result::failed_with_services);
        EXPECT_EQ(fw.console_text(), on_console("exit_boot() failed!\n"));
        EXPECT_FALSE(fw.exited);
        EXPECT_LE(fw.calls_to("ExitBootServices").size(), 2u);
        EXPECT_TRUE(fw.pool.empty()) << "the map is released";
    }
}

TEST_P(ExitBoot, MoreThan128RangesGoIntoAnOverflowRecordLastInTheList) {
    // Records already in the list: a loader's and one more behind it.
    auto* first = reinterpret_cast<linked_record*>(map_bytes(0x95000, std::vector<u8>(16, 0)));
    map_bytes(0x96000, std::vector<u8>(16, 0));
    // The second record is all zero, so the list ends there and the overflow record has to be
    // attached behind it.
    first->next_record = 0x96000;
    block->protocol_header.linked_record_list = 0x95000;

    fw.memory_map = separate_ranges(200);
    ASSERT_EQ(exit_boot(block), exit_boot_result::done);
    EXPECT_EQ(block->memory_range_count, 128);
    // 72 entries of 20 bytes and the 16-byte header: 1456 bytes.
    const u64 overflow_size = (200 - 128) * 20 + 16;
    // Each fetch grows from 0x528 to the map's 9600 bytes + 40; the map is fetched again after the
    // overflow buffer's allocation.
    EXPECT_EQ(pool_sizes(), (std::vector<u64>{0x528, 9640, overflow_size, 0x528, 9640}));

    const std::vector<u64> list = records();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], 0x95000u);
    EXPECT_EQ(list[1], 0x96000u);
    const auto* overflow = physical<range_overflow_record>(list[2]);
    EXPECT_EQ(overflow->next_record, 0u);
    EXPECT_EQ(overflow->record_type, 1u);
    // The recorded length covers the entries only, 1440 bytes, while the allocation includes the
    // header as well.
    EXPECT_EQ(overflow->record_length, (200u - 128) * 20);
    EXPECT_EQ(fw.pool.at(list[2]), overflow_size);
    EXPECT_EQ(block->memory_ranges[127].base_address, 0x100000 + 127u * 0x20000);
    // The extra entries continue where the block's table stops: entry 127 is at 0x10e0000 and the
    // first one here at 0x1100000.
    for (u32 i = 0; i < 72; ++i) {
        EXPECT_EQ(overflow->extra_ranges[i].base_address, 0x100000 + u64(128 + i) * 0x20000);
        EXPECT_EQ(overflow->extra_ranges[i].range_length, 0x1000u);
        EXPECT_EQ(overflow->extra_ranges[i].range_type, 1u);
    }
}

TEST_P(ExitBoot, ManyDescriptorsThatMergeToAtMost128KeepTheBufferUnlinked) {
    // The two types alternate, but both count as usable and the pages touch, so 300 descriptors
    // become one range. The buffer is sized by descriptors before merging, which is why it is
    // allocated at all.
    for (u32 i = 0; i < 300; ++i) fw.memory_map.push_back({i % 2 ? loader_data : conventional_memory, 0x100000 + u64(i) * 0x1000, 1});
    ASSERT_EQ(exit_boot(block), exit_boot_result::done);
    EXPECT_EQ(block->memory_range_count, 1);
    EXPECT_EQ(block->memory_ranges[0].range_length, 300u * 0x1000);
    EXPECT_EQ(block->protocol_header.linked_record_list, 0u);
    EXPECT_EQ(fw.pool.size(), 2u) << "the map and the unlinked overflow buffer";
}

TEST_P(ExitBoot, AMapThatGrowsAfterARefusalGetsANewOverflowBuffer) {
    fw.memory_map = separate_ranges(130);
    fw.exit_boot_refusals = 1;
    fw.intercept = [this](const fake_call& c) -> std::optional<u64> {
        // The refusal counter is still 1 only during the first call, so the map grows once, from
        // 130 to 135 ranges.
        if (c.service == "ExitBootServices" && fw.exit_boot_refusals == 1) {
            for (u32 i = 130; i < 135; ++i) fw.memory_map.push_back({conventional_memory, 0x100000 + u64(i) * 0x20000, 1});
        }
        return std::nullopt;
    };
    ASSERT_EQ(exit_boot(block), exit_boot_result::done);
    std::vector<u64> overflow_sizes;
    // Overflow buffers in this test are at most 156 bytes, while a map buffer has at least 0x528,
    // so the size tells them apart.
    for (u64 size : pool_sizes())
        if (size < 0x528) overflow_sizes.push_back(size);
    EXPECT_EQ(overflow_sizes, (std::vector<u64>{2 * 20 + 16, 7 * 20 + 16}));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(physical<range_overflow_record>(records()[0])->record_length, 7u * 20);
    EXPECT_EQ(fw.pool.size(), 2u) << "the first overflow buffer was released";
}

// After a refusal the buffer's capacity is the refused map's count, even when the buffer holds more.
TEST_P(ExitBoot, AfterARefusalTheCapacityIsTheRefusedMapsCount) {
    fw.memory_map = separate_ranges(135);
    fw.exit_boot_refusals = 1;
    fw.intercept = [this](const fake_call& c) -> std::optional<u64> {
        // The first fetch sees 135 ranges and asks for 7 extra entries. During that allocation the
        // map shrinks to 132, and that is the map the firmware then refuses.
        if (c.service == "AllocatePool" && c.args[1] == 7 * 20 + 16) fw.memory_map.resize(132);
        // The next map has 134 ranges, more than the refused 132, so a new buffer for 6 entries is
        // requested although the old one had room for 7.
        if (c.service == "ExitBootServices" && fw.exit_boot_refusals == 1) fw.memory_map = separate_ranges(134);
        return std::nullopt;
    };
    ASSERT_EQ(exit_boot(block), exit_boot_result::done);
    std::vector<u64> overflow_sizes;
    for (u64 size : pool_sizes())
        if (size < 0x528) overflow_sizes.push_back(size);
    EXPECT_EQ(overflow_sizes, (std::vector<u64>{7 * 20 + 16, 6 * 20 + 16}));
    EXPECT_EQ(block->memory_range_count, 128);
}

TEST_P(ExitBoot, ConversionRefusesAMissingOrShortOverflowBuffer) {
    std::vector<u8> map(130 * 40, 0);
    for (u32 i = 0; i < 130; ++i) {
        // One page per descriptor, with the bases 0x20000 apart, so all 130 stay separate and two
        // do not fit in the block.
        efi_memory_descriptor d{conventional_memory, 0, 0x100000 + u64(i) * 0x20000, 0, 1, 0};
        std::memcpy(map.data() + i * 40, &d, sizeof d);
    }
    map_bytes(0x300000, map);
    block->firmware_info.memory_map_low = 0x300000;
    block->firmware_info.memory_map_size = static_cast<u32>(map.size());
    block->firmware_info.descriptor_size = 40;
    EXPECT_FALSE(efi_convert_memory_map(block, 0, 0));
    machine().map_physical(0x400000, 0x1000);
    // Two extra entries need 2 x 20 + 16 = 56 bytes. 55 is refused and 56 accepted, which fixes
    // the exact limit.
    EXPECT_FALSE(efi_convert_memory_map(block, 0x400000, 2 * 20 + 15));
    EXPECT_TRUE(efi_convert_memory_map(block, 0x400000, 2 * 20 + 16));
    EXPECT_EQ(block->memory_range_count, 128);
    EXPECT_TRUE(fw.calls.empty()) << "no firmware call after ExitBootServices";
}

// NumberOfPages x 4096, or the range's end, beyond the 64-bit address space: no entry.
TEST_P(ExitBoot, RangesWhoseSizeWrapsGiveNoEntry) {
    // 2^52 pages x 4096 is 2^64, which wraps to zero. The third range starts at
    // 0xfffffffffffff000, and its two pages run past the end of the address space. The first and
    // last ranges touch and must still merge.
    fw.memory_map = {conventional(0x100000, 0x1000), {reserved_memory, 0x200000, u64(1) << 52},
                     {reserved_memory, ~u64(0) - 0xfff, 2}, conventional(0x101000, 0x1000)};
    ASSERT_EQ(exit_boot(block), exit_boot_result::done);
    const auto r = ranges();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].range_length, 0x2000u) << "the wrapping ranges in between are skipped";
}

}  // namespace
