// The memory map fetch and the page placement routines against scripted firmware memory maps.
#include "efi/boot_services.h"
#include "efi/memory.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

using namespace fake_efi;

// Each test fills fw.memory_map, calls one of the efi_ routines and then checks two things: the
// calls the fake firmware recorded, and what is left in fw.pool and fw.pages. The pool check
// matters in nearly every test, because the placement routines fetch a map into pool memory and
// must give it back before they return. Where the two firmware widths differ, a test branches on
// fw.is_64bit or wide().
class Memory : public EfiTest {
protected:
    // Sizes of the AllocatePool calls, in order.
    std::vector<u64> pool_sizes() const {
        std::vector<u64> sizes;
        // AllocatePool takes the pool type, the size and the result pointer, so args[1] is the
        // byte count.
        for (const fake_call& c : fw.calls_to("AllocatePool")) sizes.push_back(c.args[1]);
        return sizes;
    }
    // Refuses AllocatePages at the given addresses.
    void refuse_pages_at(std::vector<u64> refused) {
        // The list is captured by value because the handler outlives this call. A second call
        // replaces the handler, so an empty list lifts the refusals of an earlier one.
        fw.intercept = [this, refused](const fake_call& c) -> std::optional<u64> {
            if (c.service != "AllocatePages") return std::nullopt;
            u64 a;
            // args[3] points to the in/out address. An EFI physical address is 8 bytes on both
            // widths, so it is copied whole and not read as a natural word.
            std::memcpy(&a, fw.bytes(c.args[3]), 8);
            for (u64 r : refused)
                if (a == r) return out_of_resources;
            return std::nullopt;
        };
    }
    void many_descriptors(u32 n) {
        // The bases lie 0x10000 apart and each range is 0x8000 long, so no two neighbours touch
        // and descriptor i is known by its base. The third, for example, starts at 0x120000.
        for (u32 i = 0; i < n; ++i) fw.memory_map.push_back(typed(boot_services_data, 0x100000 + i * 0x10000, 0x8000));
    }
};
KORVU_EFI_WIDTHS(Memory);

// The first buffer of 0x528 = 1320 bytes has room for 27 descriptors of 48 bytes. Forty need 1920,
// so the first GetMemoryMap fails and reports that size, and the second attempt allocates 1920 +
// 40 = 1960 bytes.
TEST_P(Memory, FetchStartsAt0x528AndRetriesWithTheReportedSizePlus40) {
    many_descriptors(40);  // 40 x 48 bytes = 1920, more than the first buffer holds
    fw.descriptor_version = 7;
    u64 map = 0, size = 0, descriptor_size = 0, key = 0;
    u32 version = 0;
    ASSERT_EQ(efi_fetch_memory_map(&map, &size, &descriptor_size, &version, &key), efi_success);
    EXPECT_EQ(pool_sizes(), (std::vector<u64>{0x528, 1920 + 40}));
    EXPECT_EQ(fw.calls_to("GetMemoryMap").size(), 2u);
    EXPECT_EQ(fw.calls_to("FreePool").size(), 1u) << "the first buffer is released";
    // The block that remains is the returned map. On success it belongs to the caller, who has to
    // free it.
    EXPECT_EQ(fw.pool.size(), 1u);
    EXPECT_TRUE(fw.pool.count(map));
    EXPECT_EQ(size, 1920u);
    EXPECT_EQ(descriptor_size, 48u);
    EXPECT_EQ(version, 7u);
    EXPECT_EQ(key, fw.map_key);
    // The last descriptor, at 0x370000, shows that the map was read in full with the firmware's
    // stride of 48.
    EXPECT_EQ(efi_memory_map({map, size, descriptor_size}).descriptor(39).physical_start, 0x100000u + 39 * 0x10000);
}

TEST_P(Memory, FetchOfASmallMapNeedsOneBufferAndAcceptsNullVersionAndKey) {
    many_descriptors(3);
    u64 map = 0, size = 0, descriptor_size = 0;
    ASSERT_EQ(efi_fetch_memory_map(&map, &size, &descriptor_size, nullptr, nullptr), efi_success);
    // Three descriptors take 144 bytes, which fit the first buffer, so there is no second
    // allocation.
    EXPECT_EQ(pool_sizes(), std::vector<u64>{0x528});
    EXPECT_EQ(size, 3u * 48);
}

TEST_P(Memory, FetchFailuresReleaseTheBufferAndPassTheStatus) {
    many_descriptors(3);
    u64 map = 0, size = 0, descriptor_size = 0;
    // The failure comes after the pool buffer was obtained, so an early return without FreePool
    // would leave a block in fw.pool.
    fw.intercept = [](const fake_call& c) {
        return c.service == "GetMemoryMap" ? std::optional<u64>(device_error) : std::nullopt;
    };
    EXPECT_EQ(efi_fetch_memory_map(&map, &size, &descriptor_size, nullptr, nullptr), device_error);
    EXPECT_TRUE(fw.pool.empty());

    fw.intercept = [](const fake_call& c) {
        return c.service == "AllocatePool" ? std::optional<u64>(out_of_resources) : std::nullopt;
    };
    // The first half recorded a GetMemoryMap call. Without this the check for none below would
    // fail.
    fw.calls.clear();
    EXPECT_EQ(efi_fetch_memory_map(&map, &size, &descriptor_size, nullptr, nullptr), out_of_resources);
    EXPECT_TRUE(fw.calls_to("GetMemoryMap").empty());
}

// A firmware that asks for a map buffer whose size plus the slack would wrap the natural word: the
// request is refused rather than made with a wrapped size.
TEST_P(Memory, FetchRefusesAReportedSizeThatWouldWrap) {
    // Adding the 40 bytes of slack wraps either value: on 64 bits ~0 - 20 + 40 becomes 19, on 32
    // bits 0xfffffff0 + 40 becomes 24. A request made with such a size would succeed with a tiny
    // buffer.
    const u64 huge = fw.is_64bit ? ~u64(0) - 20 : 0xfffffff0u;
    fw.intercept = [this, huge](const fake_call& c) -> std::optional<u64> {
        if (c.service != "GetMemoryMap") return std::nullopt;
        fw.store_word(c.args[0], huge);
        return buffer_too_small;
    };
    u64 map = 0, size = 0, descriptor_size = 0;
    // The firmware answered buffer_too_small, so this status is the routine's own and not one
    // passed through.
    EXPECT_EQ(efi_fetch_memory_map(&map, &size, &descriptor_size, nullptr, nullptr), out_of_resources);
    EXPECT_EQ(pool_sizes(), std::vector<u64>{0x528}) << "no second, wrapped, allocation";
    EXPECT_TRUE(fw.pool.empty());
}

// A descriptor size of 0 would divide by zero, one below the structure's size read past the map.
TEST_P(Memory, FetchRefusesADescriptorSizeBelowTheStructure) {
    many_descriptors(2);
    for (u32 bad : {0u, 24u}) {
        fw.intercept = [this, bad](const fake_call& c) -> std::optional<u64> {
            if (c.service != "GetMemoryMap") return std::nullopt;
            // The map size is 0, so there is no descriptor to walk. The descriptor size therefore
            // has to be checked on its own, even for an empty map.
            fw.store_word(c.args[0], 0);
            fw.store_word(c.args[3], bad);
            return success;
        };
        u64 map = 0, size = 0, descriptor_size = 0;
        EXPECT_EQ(efi_fetch_memory_map(&map, &size, &descriptor_size, nullptr, nullptr), unsupported) << bad;
        EXPECT_TRUE(fw.pool.empty());
        // Here map only serves as the place for an address. The same bad answer now arrives
        // through the fetch inside the allocator.
        EXPECT_EQ(efi_alloc_first_fit(0x1000, 0, &map), unsupported) << "the allocators pass the failure on";
    }
}

// Rounding up amounts to (size + 4095) / 4096, so 5000 gives 9095 / 4096 = 2. The largest size
// that can be rounded is 2^64 - 4096, where the sum is exactly 2^64 - 1; one byte more wraps.
TEST(PageCount, RoundsUpToWholePages) {
    EXPECT_EQ(efi_page_count(0), 0u);
    EXPECT_EQ(efi_page_count(1), 1u);
    EXPECT_EQ(efi_page_count(4096), 1u);
    EXPECT_EQ(efi_page_count(5000), 2u);
    EXPECT_FALSE(efi_page_count_wraps(~u64(0) - 4095));
    EXPECT_TRUE(efi_page_count_wraps(~u64(0) - 4094));
}

// One memory map and one request, with the addresses the allocator must try. An expected value of
// 0 can stand for failure because a block is never placed at address 0.
struct first_fit_case {
    const char* name;
    std::vector<fake_memory_descriptor> map;
    u64 size, alignment;
    std::vector<u64> refused;     // AllocatePages at these addresses fails
    std::vector<u64> tried;       // the AllocatePages addresses, in order
    u64 expected;                 // 0: EFI_NOT_FOUND
};

TEST_P(Memory, FirstFitTakesTheFirstConventionalRangeInMapOrder) {
    // Each range start is rounded up to the alignment, and the block must still end inside the
    // range. For 0x4000 bytes at 2 MiB alignment, a start of 0x100000 becomes 0x200000 and the
    // block ends at 0x204000: that fits a range ending at 0x400000 but not one ending at 0x203000,
    // which is passed over without a firmware call. An alignment of 0 is accepted and still yields
    // page-aligned addresses.
    const first_fit_case cases[] = {
        {"a range at 0 gives the alignment, never 0", {conventional(0, 0x2000)}, 4096, 0, {}, {0x1000}, 0x1000},
        {"2 MiB boundary inside the range",
         {conventional(0x100000, 0x300000)}, 0x4000, 0x200000, {}, {0x200000}, 0x200000},
        {"the aligned block runs past the range", {conventional(0x100000, 0x103000)}, 0x4000, 0x200000, {}, {}, 0},
        {"other types and short ranges are skipped",
         {typed(boot_services_data, 0x100000, 0x100000), conventional(0x300000, 0x1000),
          typed(loader_data, 0x400000, 0x100000), conventional(0x500000, 0x10000)},
         0x2000, 0, {}, {0x500000}, 0x500000},
        {"a refused range passes to the next", {conventional(0x100000, 0x10000), conventional(0x700000, 0x10000)},
         0x2000, 0x1000, {0x100000}, {0x100000, 0x700000}, 0x700000},
        {"unaligned start rounds up", {conventional(0x101000, 0x20000)}, 0x1000, 0x10000, {}, {0x110000}, 0x110000},
        {"no conventional memory", {typed(reserved_memory, 0x100000, 0x100000)}, 0x1000, 0, {}, {}, 0},
    };
    for (const first_fit_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fake firmware. Left in place, the requests of the row before would
        // show up in the tried list, and its pages would still count as taken.
        fw.calls.clear();
        fw.page_requests.clear();
        fw.pages.clear();
        fw.memory_map = c.map;
        refuse_pages_at(c.refused);
        // The value is not page aligned, so it cannot be mistaken for an allocated address.
        u64 address = 0x5a5a;
        const efi_status status = efi_alloc_first_fit(c.size, c.alignment, &address);
        EXPECT_EQ(fw.page_requests, c.tried);
        if (c.expected) {
            EXPECT_EQ(status, efi_success);
            EXPECT_EQ(address, c.expected);
            // The last AllocatePages call is the one that succeeded, and args[2] is its page
            // count.
            EXPECT_EQ(fw.calls_to("AllocatePages").back().args[2], efi_page_count(c.size));
        } else {
            EXPECT_EQ(status, efi_not_found);
            EXPECT_EQ(address, 0x5a5au) << "written on success only";
        }
        EXPECT_TRUE(fw.pool.empty()) << "the map is released on every path";
    }
}

TEST_P(Memory, FirstFitWithinAWindowTakesOnlyWhatLiesInIt) {
    // The first range runs from 0xff000000 to 0x101000000 and crosses 4 GiB, the second lies
    // wholly above it. Below 4 GiB only 16 MiB remain, so the request for 32 MiB fails without a
    // firmware call and the one for 8 MiB fits.
    fw.memory_map = {conventional(0xff000000, 0x2000000), conventional(0x200000000, 0x10000000)};
    u64 address = 0;
    EXPECT_EQ(efi_alloc_first_fit_within(0x2000000, 0x200000, 0, u64(1) << 32, &address), efi_not_found);
    EXPECT_TRUE(fw.calls_to("AllocatePages").empty());
    EXPECT_EQ(efi_alloc_first_fit_within(0x800000, 0x200000, 0, u64(1) << 32, &address), efi_success);
    EXPECT_EQ(address, 0xff000000u);

    fw.pages.clear();
    fw.memory_map = {conventional(0x100000, 0x2000000)};
    EXPECT_EQ(efi_alloc_first_fit_within(0x100000, 0x200000, 0x1000000, ~u64(0), &address), efi_success);
    EXPECT_EQ(address, 0x1000000u) << "the range is taken from the floor up";
    // The floor 0x2080000 rounds up to 0x2200000, which is past the end of the range at 0x2100000.
    EXPECT_EQ(efi_alloc_first_fit_within(0x100000, 0x200000, 0x2080000, ~u64(0), &address), efi_not_found);
}

TEST_P(Memory, HighestPicksTheTopCandidateAndLowersTheCeilingWhenRefused) {
    // The ceiling 0x7fffffff rules out the second range although it is higher. The first ends at
    // 0x2000000, so 0x2000 bytes go to 0x1ffe000.
    fw.memory_map = {conventional(0x1000000, 0x1000000), conventional(0x90000000, 0x10000000)};
    u64 address = 0;
    ASSERT_EQ(efi_alloc_highest(0x2000, 0x1000, &address, 0x7fffffff), efi_success);
    EXPECT_EQ(address, 0x1ffe000u);

    fw.calls.clear();
    fw.page_requests.clear();
    fw.pages.clear();
    refuse_pages_at({0x1ffe000});
    ASSERT_EQ(efi_alloc_highest(0x2000, 0x1000, &address, 0x7fffffff), efi_success);
    // A refused address becomes the new ceiling, so the next block must end there: 0x1ffe000 -
    // 0x2000 = 0x1ffc000. The step is the block size here, not the alignment of 0x1000.
    EXPECT_EQ(fw.page_requests, (std::vector<u64>{0x1ffe000, 0x1ffc000}));
    EXPECT_EQ(address, 0x1ffc000u);
    EXPECT_EQ(fw.calls_to("GetMemoryMap").size(), 1u) << "the retry scans the same map";
    EXPECT_TRUE(fw.pool.empty());
}

TEST_P(Memory, HighestNeverPlacesAtZeroAndRespectsAlignment) {
    fw.memory_map = {conventional(0, 0x3000)};
    u64 address = 0x77;
    // Below the ceiling of 0x2000, a block of 0x2000 bytes could only start at 0. That counts as
    // no place at all, and the caller's variable keeps its value.
    EXPECT_EQ(efi_alloc_highest(0x2000, 0, &address, 0x2000), efi_not_found);
    EXPECT_EQ(address, 0x77u);

    fw.memory_map = {conventional(0x100000, 0x500000)};
    // From the ceiling, 0x480000 - 0x3000 = 0x47d000, and rounding down to 1 MiB gives 0x400000.
    ASSERT_EQ(efi_alloc_highest(0x3000, 0x100000, &address, 0x480000), efi_success);
    EXPECT_EQ(address, 0x400000u);

    fw.memory_map = {typed(boot_services_code, 0x100000, 0x100000)};
    EXPECT_EQ(efi_alloc_highest(0x1000, 0, &address, ~u64(0)), efi_not_found);
    EXPECT_TRUE(fw.pool.empty());
}

// A descriptor whose page count or end wraps the address space offers nothing; a size whose page count
// would wrap is refused before anything is asked of the firmware.
TEST_P(Memory, WrappingSizesAndRangesAreRefused) {
    // 2^53 pages are 2^65 bytes, which is 0 in 64 bits. The second descriptor starts in the last
    // page of the address space, so its 4 pages would end at 0x3000. Only the third range,
    // 0x800000 to 0x810000, can be used.
    fw.memory_map = {{conventional_memory, 0x100000, u64(1) << 53}, {conventional_memory, ~u64(0) - 0xfff, 4},
                     conventional(0x800000, 0x10000)};
    u64 address = 0;
    ASSERT_EQ(efi_alloc_first_fit(0x1000, 0, &address), efi_success);
    EXPECT_EQ(address, 0x800000u);
    fw.pages.clear();
    fw.calls.clear();
    ASSERT_EQ(efi_alloc_highest(0x1000, 0, &address, ~u64(0)), efi_success);
    EXPECT_EQ(address, 0x80f000u);

    fw.calls.clear();
    EXPECT_EQ(efi_alloc_first_fit(~u64(0) - 10, 0, &address), efi_not_found);
    EXPECT_EQ(efi_alloc_highest(~u64(0) - 10, 0, &address, ~u64(0)), efi_not_found);
    // Not even the memory map is fetched, so the size check has to come before the fetch.
    EXPECT_TRUE(fw.calls.empty());
}

TEST_P(Memory, ReleaseGivesBackWholePagesAndNothingForSizeZero) {
    fw.memory_map = {conventional(0x12340000, 0x10000)};
    u64 address = 0;
    ASSERT_EQ(efi_alloc_first_fit(5000, 0, &address), efi_success);
    fw.calls.clear();
    EXPECT_EQ(efi_release_pages(0, address), efi_success);
    EXPECT_TRUE(fw.calls.empty());
    // The caller passes the byte size it allocated with, and the release rounds it to the same 2
    // pages.
    EXPECT_EQ(efi_release_pages(5000, address), efi_success);
    const auto calls = fw.calls_to("FreePages");
    ASSERT_EQ(calls.size(), 1u);
    // EFI_PHYSICAL_ADDRESS takes two stack words on 32-bit firmware.
    const std::array<u64, 5> expected =
        wide() ? std::array<u64, 5>{0x12340000, 2, 0, 0, 0} : std::array<u64, 5>{0x12340000, 0, 2, 0, 0};
    EXPECT_EQ(calls[0].args, expected);
    EXPECT_TRUE(fw.pages.empty());
}

TEST_P(Memory, LowestWriteBackBaseLooksAtEveryType) {
    // The lowest base is neither the first entry nor conventional memory. The range at 0x1000 is
    // lower still but lacks the write-back bit, so it must not count.
    fw.memory_map = {{conventional_memory, 0x800000, 16, efi_memory_write_back},
                     {reserved_memory, 0x2000, 1, efi_memory_write_back | 1},
                     {conventional_memory, 0x1000, 1, 1}};
    EXPECT_EQ(efi_lowest_writeback_base(), 0x2000u);
    fw.memory_map = {{conventional_memory, 0x1000, 1, 1}};
    EXPECT_EQ(efi_lowest_writeback_base(), ~u64(0));
    EXPECT_TRUE(fw.pool.empty());
    fw.intercept = [](const fake_call& c) {
        return c.service == "AllocatePool" ? std::optional<u64>(out_of_resources) : std::nullopt;
    };
    // A failed map fetch gives the same ~0 as a map without write-back memory, so a caller cannot
    // tell the two apart.
    EXPECT_EQ(efi_lowest_writeback_base(), ~u64(0));
}

}  // namespace
