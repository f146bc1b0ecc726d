// Moving the part: the preferred address when free, else the first aligned fit below 4 GiB.
#include "efi/relocate.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

using namespace fake_efi;

// The image sits at 80 MiB and prefers 16 MiB. Its 0x6000 bytes are far fewer than the 0x40000 to
// be reserved, so a test can tell which of the two sizes a request or a fit was measured by.
constexpr u64 run_address = 0x5000000;
constexpr u64 preferred = 0x1000000;
constexpr u64 image_size = 0x6000;
constexpr u64 reserve = 0x40000;
constexpr const char* no_memory_message = "EFI stub: ERROR: Failed to allocate usable memory for kernel.\n";

class Relocate : public EfiTest {
protected:
    void prepare() override {
        EfiTest::prepare();
        image = pattern(image_size, 3);
        map_bytes(run_address, image);
    }
    bool image_at(u64 address) const {
        return std::memcmp(fw.bytes(address), image.data(), image.size()) == 0;
    }
    std::vector<u8> image;
};
KORVU_EFI_WIDTHS(Relocate);

TEST_P(Relocate, BadArgumentsAreRefusedBeforeAnyCall) {
    u64 address = run_address;
    EXPECT_EQ(efi_relocate_kernel(&address, 0, reserve, preferred, 0x200000), efi_invalid_parameter);
    EXPECT_EQ(efi_relocate_kernel(nullptr, image_size, reserve, preferred, 0x200000), efi_invalid_parameter);
    EXPECT_EQ(efi_relocate_kernel(&address, image_size, 0, preferred, 0x200000), efi_invalid_parameter);
    // One byte too few: a reservation of 0x5fff for an image of 0x6000. The call further down,
    // with both sizes equal, marks the other side of this limit.
    EXPECT_EQ(efi_relocate_kernel(&address, image_size, image_size - 1, preferred, 0x200000), efi_invalid_parameter);
    EXPECT_TRUE(fw.calls.empty());
    EXPECT_EQ(address, run_address);

    fw.memory_map = {conventional(preferred, 0x100000)};
    EXPECT_EQ(efi_relocate_kernel(&address, image_size, image_size, preferred, 0x200000), efi_success)
        << "an image as large as the reservation is accepted";
}

TEST_P(Relocate, FreePreferredAddressTakesOneCallAndNoMap) {
    fw.memory_map = {conventional(preferred, 0x100000)};
    u64 address = run_address;
    ASSERT_EQ(efi_relocate_kernel(&address, image_size, reserve, preferred, 0x200000), efi_success);
    EXPECT_EQ(address, preferred);
    ASSERT_EQ(fw.calls_to("AllocatePages").size(), 1u);
    // The third argument counts pages of 4 KiB and must cover the whole reservation: 0x40000 /
    // 4096 is 64 pages, where the image alone would need 6.
    EXPECT_EQ(fw.calls_to("AllocatePages")[0].args[2], reserve / 4096);
    EXPECT_TRUE(fw.calls_to("GetMemoryMap").empty());
    EXPECT_TRUE(fw.console.empty());
    EXPECT_TRUE(image_at(preferred));
}

TEST_P(Relocate, TakenPreferredAddressGoesToTheFirstAlignedFit) {
    // The preferred address lies in boot services data, so the map is searched. Rounded up to 2
    // MiB, the second range starts at 0x3200000 and leaves 0x20000 bytes, half of what is needed.
    // The third gives 0x4200000 with ample room, and the last, although aligned, comes too late.
    fw.memory_map = {typed(boot_services_data, preferred, 0x1000000), conventional(0x3100000, 0x120000),
                     conventional(0x4100000, 0x1000000), conventional(0x6000000, 0x1000000)};
    u64 address = run_address;
    ASSERT_EQ(efi_relocate_kernel(&address, image_size, reserve, preferred, 0x200000), efi_success);
    EXPECT_EQ(address, 0x4200000u) << "[0x3100000, 0x3220000) holds no 2 MiB boundary with room behind it";
    EXPECT_TRUE(image_at(0x4200000));
    EXPECT_TRUE(fw.console.empty());
    EXPECT_TRUE(fw.pool.empty());
}

TEST_P(Relocate, NeitherPlacePrintsTheMessageOnceAndKeepsTheAddress) {
    // The free range is aligned and would hold the image's 0x6000 bytes, but not the 0x40000
    // reserved, so it has to be passed over.
    fw.memory_map = {typed(boot_services_data, preferred, 0x1000000), conventional(0x3000000, 0x10000)};
    u64 address = run_address;
    EXPECT_EQ(efi_relocate_kernel(&address, image_size, reserve, preferred, 0x200000), efi_not_found);
    EXPECT_EQ(address, run_address);
    EXPECT_EQ(fw.console_text(), on_console(no_memory_message));
    EXPECT_TRUE(fw.pages.empty());
}

// The extractor runs the kernel from the part's address rounded up to the alignment (at least 16 MiB):
// at the preferred address the reservation reaches from the part to that output address + alloc_size.
struct preferred_place {
    u64 preferred;
    u64 alignment;
    u64 output;  // 0: the reservation would leave the window below 4 GiB, the address is not asked for
};

TEST_P(Relocate, PreferredAddressReservesUpToTheEndOfTheKernelsImage) {
    const preferred_place cases[] = {
        {0x1700000, 0x200000, 0x1800000},   // unaligned: the kernel runs 1 MiB above the part
        {0x2001000, 0x1000000, 0x3000000},  // one page above a 16 MiB boundary
        {0x1234000, 0x1000, 0x1234000},     // aligned to a page alignment: its own output address
        {0x1400000, 0x200000, 0x1400000},   // aligned
        {0xffe00000, 0x200000, 0xffe00000}, // aligned, the reservation just below 4 GiB
        {0xffe01000, 0x200000, 0},          // the kernel's image would lie above 4 GiB
    };
    for (const preferred_place& c : cases) {  // places apart from each other: each stays mapped
        SCOPED_TRACE(testing::Message() << std::hex << "preferred 0x" << c.preferred << " alignment 0x" << c.alignment);
        fw.pages.clear();
        fw.page_requests.clear();
        fw.memory_map = {conventional(0x1000000, 0x100000000 - 0x1000000)};
        u64 address = run_address;
        ASSERT_EQ(efi_relocate_kernel(&address, image_size, reserve, c.preferred, c.alignment), efi_success);
        if (c.output == 0) {
            EXPECT_NE(address, c.preferred);
            EXPECT_EQ(fw.page_requests.front(), 0x1000000u) << "only the first fit was asked for";
            continue;
        }
        EXPECT_EQ(address, c.preferred) << "the part keeps the preferred place";
        ASSERT_EQ(fw.pages.size(), 1u);
        EXPECT_EQ(fw.pages.begin()->first, c.preferred);
        EXPECT_EQ(fw.pages.begin()->second, (c.output + reserve - c.preferred) / 4096);
        EXPECT_TRUE(image_at(c.preferred));
        EXPECT_TRUE(fw.calls_to("GetMemoryMap").empty());
    }
}

// [preferred, preferred + alloc_size) is free but the kernel's image behind the output address is not: the
// preferred address is refused and the part goes to the first aligned fit, which is its own output address.
TEST_P(Relocate, UnalignedPreferredAddressWithTheKernelsImageTakenGoesToTheFirstFit) {
    constexpr u64 unaligned = 0x1700000;
    fw.memory_map = {conventional(unaligned, 0x100000 + reserve / 2),
                     typed(boot_services_data, 0x1800000 + reserve / 2, 0x100000), conventional(0x4000000, 0x1000000)};
    u64 address = run_address;
    ASSERT_EQ(efi_relocate_kernel(&address, image_size, reserve, unaligned, 0x200000), efi_success);
    EXPECT_EQ(address, 0x4000000u);
    EXPECT_EQ(fw.page_requests, (std::vector<u64>{unaligned, 0x4000000}));
    ASSERT_EQ(fw.pages.size(), 1u);
    EXPECT_EQ(fw.pages.at(0x4000000), reserve / 4096);
    EXPECT_TRUE(image_at(0x4000000));
    EXPECT_TRUE(fw.console.empty());
}

// The entry code carries the new address in 32 bits: memory above 4 GiB is never a move target, neither
// as the only free range of the map nor as a free preferred address.
TEST_P(Relocate, NoTargetAbove4GiB) {
    // The last range straddles the limit: only 0x10000 bytes lie below 4 GiB, and rounding
    // 0xffff0000 up to 2 MiB gives exactly 0x100000000.
    fw.memory_map = {typed(boot_services_data, preferred, 0x1000000), conventional(0x100000000, 0x10000000),
                     conventional(0xffff0000, 0x20000000)};
    u64 address = run_address;
    EXPECT_EQ(efi_relocate_kernel(&address, image_size, reserve, preferred, 0x200000), efi_not_found);
    EXPECT_EQ(address, run_address);
    EXPECT_EQ(fw.calls_to("AllocatePages").size(), 1u) << "only the preferred address was asked for";
    EXPECT_EQ(fw.console_text(), on_console(no_memory_message));

    // The failed run left address at run_address, so the second run moves the same image. The
    // recorded calls are dropped to let the count below cover this run alone.
    fw.calls.clear();
    fw.console.clear();
    // The preferred address is free here, so nothing but the 4 GiB limit can rule it out. The
    // single allocation is then the one for the fit at 0x8000000.
    fw.memory_map = {conventional(0x100000000, 0x10000000), conventional(0x8000000, 0x1000000)};
    ASSERT_EQ(efi_relocate_kernel(&address, image_size, reserve, 0x100000000, 0x200000), efi_success);
    EXPECT_EQ(address, 0x8000000u) << "a preferred address above 4 GiB is not asked for";
    EXPECT_EQ(fw.calls_to("AllocatePages").size(), 1u);
}

// The extractor runs the kernel from the new place aligned up, but at kernel_link_base (16 MiB) at the
// lowest: a new place below that would leave what the extractor writes outside the reservation.
TEST_P(Relocate, NoTargetBelowTheKernelLinkBase) {
    // The low range [0x200000, 0xe00000) is aligned, free and large enough, and it comes first in
    // the map; only its place below 16 MiB excludes it.
    fw.memory_map = {typed(boot_services_data, preferred, 0x1000000), conventional(0x200000, 0xc00000),
                     conventional(0x3000000, 0x1000000)};
    u64 address = run_address;
    ASSERT_EQ(efi_relocate_kernel(&address, image_size, reserve, preferred, 0x200000), efi_success);
    EXPECT_EQ(address, 0x3000000u);

    // address now holds 0x3000000, the result of the first move, and serves as the source of this
    // one.
    fw.page_requests.clear();
    fw.memory_map = {conventional(0x200000, 0xc00000), conventional(0x2000000, 0x1000000)};
    ASSERT_EQ(efi_relocate_kernel(&address, image_size, reserve, 0x400000, 0x200000), efi_success);
    EXPECT_EQ(fw.page_requests, std::vector<u64>{0x2000000}) << "a preferred address below 16 MiB is not asked for";

    fw.memory_map = {conventional(0x200000, 0xc00000)};
    address = run_address;
    EXPECT_EQ(efi_relocate_kernel(&address, image_size, reserve, preferred, 0x200000), efi_not_found);
    // The console was not cleared in this test, so a single message also shows that the two
    // successful runs printed nothing.
    EXPECT_EQ(fw.console_text(), on_console(no_memory_message));
}

}  // namespace
