// efi_build_boot_page: the block's fields, the command line and initrd files in it, the second try above
// the ceiling, the block below 4 GiB, and what each failure gives back.
#include "efi/boot_page.h"
#include "efi/command_line.h"
#include "image/header_values.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

using namespace fake_efi;

constexpr u64 low_start = 0x100000;  // the first conventional range: block and command line
// Below 4 GiB, as the build demands of the loaded image.
constexpr u64 image_base = 0x2000000;
constexpr u64 image_bytes = 0x4000;
constexpr u64 options_address = 0x3000000;
constexpr u64 files_start = 0x4000000;  // the conventional range the files go to
constexpr u64 files_end = 0x8000000;
// The first address that needs a nonzero high half in the block's split address fields.
constexpr u64 above_4gib = 0x100000000;

class BootPage : public EfiTest {
protected:
    void prepare() override {
        EfiTest::prepare();
        file_read_step = file_read_step_chunked;
        fw.memory_map = {conventional(low_start, 0x100000), conventional(files_start, files_end - files_start)};
        image = pattern(image_bytes, 3);
        const boot_protocol_header header = header_image_values();
        std::memcpy(image.data() + protocol_header_offset, &header, sizeof header);
        device = fw.add_volume();
    }
    void TearDown() override {
        file_read_step = file_read_step_chunked;
        EfiTest::TearDown();
    }
    // The image in memory with the load options (UTF-16 of text; none when null) and the volume.
    void start(const char* text, u64 base = image_base) {
        map_bytes(base, image);
        u64 options = 0;
        u32 size = 0;
        if (text) {
            std::vector<u8> units;
            for (const char* p = text; *p; ++p) units.insert(units.end(), {static_cast<u8>(*p), 0});
            units.insert(units.end(), {0, 0});
            map_bytes(options_address, units);
            options = options_address;
            size = static_cast<u32>(units.size());
        }
        fw.add_loaded_image({.device_handle = device, .load_options = options, .load_options_size = size,
                             .image_base = base});
    }
    void set_capabilities(u16 capabilities) {
        std::memcpy(image.data() + protocol_header_offset + offsetof(boot_protocol_header, image_capabilities),
                    &capabilities, 2);
    }
    std::string command_line(const boot_parameter_block* b) const {
        const u64 at = b->protocol_header.command_line_address | u64(b->command_line_address_high) << 32;
        return reinterpret_cast<const char*>(fw.bytes(at));
    }
    static u64 initrd(const boot_parameter_block* b) {
        return b->protocol_header.initrd_address | u64(b->initrd_address_high) << 32;
    }
    static u64 initrd_size(const boot_parameter_block* b) {
        return b->protocol_header.initrd_size | u64(b->initrd_size_high) << 32;
    }
    void expect_all_given_back() const {
        EXPECT_TRUE(fw.pages.empty()) << "block area and command line";
        EXPECT_TRUE(fw.pool.empty());
        EXPECT_TRUE(fw.open_files().empty());
    }

    std::vector<u8> image;
    u64 device = 0;
};
KORVU_EFI_64BIT_ONLY(BootPage);

TEST_P(BootPage, BuildsTheBlockFromTheImagesHeaderTheLoadOptionsAndTheFiles) {
    fw.volume[u"a"] = {.content = "abc"};
    fw.volume[u"b"] = {.content = "defgh"};
    start("root=/dev/x initrd=a initrd=b \xe9");
    boot_parameter_block* block = efi_build_boot_page(record);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(fw.console.empty());

    const u64 area = reinterpret_cast<u64>(fw.bytes(low_start));
    ASSERT_EQ(reinterpret_cast<u64>(block), area) << "the first fit of the map";
    EXPECT_EQ(fw.pages.at(low_start), 4u) << "16 KiB";
    const u8* b = reinterpret_cast<const u8*>(block);

    // The header from 0x200 on as the image holds it, apart from the fields this road sets.
    std::vector<u8> expected(image.begin() + 0x200, image.begin() + 0x400);
    // The one byte in this range expected to hold a fixed value other than the image's.
    expected[0x210 - 0x200] = 0x21;
    // Taken over from the result so that the comparison passes over them; their values are checked
    // on their own further down.
    for (u32 i = 0x218; i < 0x220; ++i) expected[i - 0x200] = b[i];  // initrd address and size, below
    for (u32 i = 0x228; i < 0x22c; ++i) expected[i - 0x200] = b[i];  // command line address, below
    EXPECT_EQ(std::vector<u8>(b + 0x200, b + 0x400), expected);
    const boot_protocol_header& h = block->protocol_header;
    EXPECT_EQ(h.setup_sector_count, 0) << "below 0x200 only four fields are set";
    EXPECT_EQ(h.protected_part_paragraphs, 0u);
    EXPECT_EQ(h.reserved_1f8, 0);
    EXPECT_EQ(h.header_word_1fc, 0);
    EXPECT_EQ(h.header_word_1f2, 1);
    EXPECT_EQ(h.video_mode_request, 0xffff);
    EXPECT_EQ(h.boot_signature, 0xaa55);
    EXPECT_EQ(h.header_byte_210, 0x21);
    EXPECT_EQ(h.protected_entry_address, header_image_values().protected_entry_address)
        << "the entry code writes the run address";
    // Everything else of the block is zero, and so are the 12 KiB behind it.
    for (u32 i = 0; i < 0x1f1; ++i) {
        // Twelve bytes, three 32-bit fields: the upper halves of the initrd address, the initrd
        // size and the command line address.
        if (i >= 0xc0 && i < 0xcc) continue;  // the high halves, below
        ASSERT_EQ(b[i], 0) << std::hex << i;
    }
    // ASSERT stops at the first wrong byte instead of reporting thousands. The range is the 16 KiB
    // area less its first 4 KiB.
    for (u32 i = 0x1000; i < 0x4000; ++i) ASSERT_EQ(b[i], 0) << std::hex << i;

    EXPECT_EQ(command_line(block), "root=/dev/x initrd=a initrd=b \xc3\xa9");
    EXPECT_EQ(block->command_line_address_high, 0u);
    EXPECT_EQ(h.command_line_address, files_start) << "the next first fit (the fake's map does not shrink)";
    // Both files together, 3 + 5 bytes.
    EXPECT_EQ(initrd_size(block), 8u);
    // Eight bytes take one page, which is put at the top of the range: 0x8000000 - 0x1000 =
    // 0x7fff000.
    EXPECT_EQ(initrd(block), files_end - 0x1000) << "the highest page below the memory's end";
    // The files follow each other in command line order with no padding between them.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fw.bytes(initrd(block))), 8), "abcdefgh");
    EXPECT_EQ(fw.pages.size(), 3u) << "block, command line, files";
    EXPECT_TRUE(fw.pool.empty());
}

TEST_P(BootPage, NoLoadOptionsGiveAnEmptyCommandLineAndNoFileAccess) {
    // Load options address and size are both 0 here.
    start(nullptr);
    boot_parameter_block* block = efi_build_boot_page(record);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(command_line(block), "");
    // Even the empty line gets a page of its own, for its NUL.
    EXPECT_EQ(fw.pages.at(block->protocol_header.command_line_address), 1u);
    // The OR is 0 only when address and size are both 0.
    EXPECT_EQ(initrd(block) | initrd_size(block), 0u);
    EXPECT_TRUE(fw.console.empty());
    EXPECT_TRUE(fw.calls_to("OpenVolume").empty());
}

TEST_P(BootPage, TheImagesInitrdFieldsAreClearedWhenNoFileIsNamed) {
    boot_protocol_header header = header_image_values();
    // The block's header is copied from the image, so stale values like these would reach the
    // kernel as an initrd unless the build clears them.
    header.initrd_address = 0x12345678;
    header.initrd_size = 0x1000;
    std::memcpy(image.data() + protocol_header_offset, &header, sizeof header);
    start("root=/dev/x");
    boot_parameter_block* block = efi_build_boot_page(record);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(initrd(block) | initrd_size(block), 0u);
    EXPECT_TRUE(fw.calls_to("OpenVolume").empty());
}

TEST_P(BootPage, TheNochunkSwitchReachesTheFileReads) {
    // Two and a half steps of 0x100000: chunked reading would need three requests, so a single
    // request of the full size shows that the option took effect before the files were read.
    fw.volume[u"big"] = {.content = std::string(0x280000, 'q')};
    start("efi=nochunk initrd=big");
    ASSERT_NE(efi_build_boot_page(record), nullptr);
    EXPECT_EQ(fw.read_requests, std::vector<u64>{0x280000});
}

TEST_P(BootPage, AMissingFileIsTriedTwiceThenEverythingIsGivenBack) {
    start("initrd=nosuch.img");
    EXPECT_EQ(efi_build_boot_page(record), nullptr);
    // The second try depends on the capability bit in the image's header, which the default header
    // has set.
    EXPECT_EQ(fw.console_text(), on_console("Failed to open file: nosuch.img\n"
                                            "Trying to load files to higher address\n"
                                            "Failed to open file: nosuch.img\n"));
    EXPECT_EQ(fw.calls_to("OpenVolume").size(), 2u) << "the second call opens the volume again";
    expect_all_given_back();
}

TEST_P(BootPage, WithoutTheCapabilityBitThereIsNoSecondTry) {
    // Clears just the one bit and leaves the other four set, so the missing retry can only come
    // from it.
    set_capabilities(0x1f & ~image_capability_initrd_above_ceiling);
    start("initrd=nosuch.img");
    EXPECT_EQ(efi_build_boot_page(record), nullptr);
    EXPECT_EQ(fw.console_text(), on_console("Failed to open file: nosuch.img\n"));
    expect_all_given_back();
}

TEST_P(BootPage, FilesThatFitOnlyAboveTheCeilingGoThereOnTheSecondTry) {
    // Neither range below 4 GiB can hold the 2 MiB file; only the third one can.
    fw.memory_map = {conventional(low_start, 0x100000), conventional(files_start, 0x100000),
                     conventional(above_4gib, 0x1000000)};
    fw.volume[u"big"] = {.content = std::string(0x200000, 'r')};  // more than the 1 MiB below the ceiling
    start("initrd=big");
    boot_parameter_block* block = efi_build_boot_page(record);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(fw.console_text(), on_console("EFI stub: ERROR: Failed to alloc highmem for files\n"
                                            "Trying to load files to higher address\n"));
    // Again the top of the range: 0x101000000 - 0x200000 = 0x100e00000, hence the high half of 1
    // below.
    EXPECT_EQ(initrd(block), above_4gib + 0x1000000 - 0x200000);
    EXPECT_EQ(block->initrd_address_high, 1u);
    EXPECT_EQ(initrd_size(block), 0x200000u);
    // The last byte of the file, to show that it was read to its end.
    EXPECT_EQ(fw.bytes(initrd(block))[0x1fffff], 'r');
    EXPECT_TRUE(fw.open_files().empty());
    EXPECT_TRUE(fw.pool.empty());
}

TEST_P(BootPage, TheBlockLiesBelow4GiBEvenWhenTheFirstFitIsAbove) {
    // Put in front, so a search that ignored the 4 GiB limit would choose it.
    fw.memory_map.insert(fw.memory_map.begin(), conventional(above_4gib, 0x100000));
    start("quiet");
    boot_parameter_block* block = efi_build_boot_page(record);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<u64>(block), reinterpret_cast<u64>(fw.bytes(low_start)));
    // The very first request is already the low address: the range above is passed over without
    // asking the firmware for it.
    EXPECT_EQ(fw.page_requests.front(), low_start);
    EXPECT_EQ(command_line(block), "quiet");
    EXPECT_EQ(block->command_line_address_high, 1u) << "the command line may lie anywhere";
}

TEST_P(BootPage, ARangeAcross4GiBGivesTheBlockItsPartBelow) {
    // The first range starts at 0xffffe000 and has only 0x2000 bytes below 4 GiB, half of what the
    // block needs, so the block moves on to the second range.
    fw.memory_map = {conventional(above_4gib - 0x2000, 0x100000), conventional(files_start, 0x100000)};
    start("quiet");
    boot_parameter_block* block = efi_build_boot_page(record);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(fw.page_requests.front(), files_start) << "16 KiB do not fit below 4 GiB in the first range";
}

TEST_P(BootPage, NoMemoryBelow4GiBFailsTheBuild) {
    // Memory exists, but none of it is usable for the block, and there is no fallback to a higher
    // address as there is for files.
    fw.memory_map = {conventional(above_4gib, 0x100000)};
    start("quiet");
    EXPECT_EQ(efi_build_boot_page(record), nullptr);
    EXPECT_EQ(fw.console_text(), on_console("Failed to alloc lowmem for boot params\n"));
    expect_all_given_back();
}

TEST_P(BootPage, NoMemoryForTheCommandLineGivesTheBlockBack) {
    start("quiet");
    // The counter lives in the lambda, which is why it is mutable. The first AllocatePages, for
    // the block, goes through to the fake; the second and all later ones fail, so trying another
    // range cannot help. A nullopt leaves the call to the fake.
    fw.intercept = [n = 0](const fake_call& c) mutable -> std::optional<u64> {
        return c.service == "AllocatePages" && ++n >= 2 ? std::optional<u64>(out_of_resources) : std::nullopt;
    };
    EXPECT_EQ(efi_build_boot_page(record), nullptr);
    EXPECT_TRUE(fw.console.empty());
    expect_all_given_back();
    // One release for the one allocation that succeeded: the block's area.
    EXPECT_EQ(fw.calls_to("FreePages").size(), 1u);
}

TEST_P(BootPage, AFailedFillOrAMissingLoadedImageStopsAtOnce) {
    start("quiet");
    const u64 signature = 0;
    std::memcpy(fw.bytes(fw.system_table), &signature, 8);
    EXPECT_EQ(efi_build_boot_page(record), nullptr);
    EXPECT_TRUE(fw.calls.empty()) << "no firmware call, no message";

    reset();  // no loaded image on the image handle
    EXPECT_EQ(efi_build_boot_page(record), nullptr);
    EXPECT_EQ(fw.console_text(), on_console("Failed to get handle for LOADED_IMAGE_PROTOCOL\n"));
    EXPECT_TRUE(fw.calls_to("AllocatePages").empty());
}

TEST_P(BootPage, AnImageLoadedAbove4GiBIsRefused) {
    // Exactly 4 GiB, the lowest base that is refused.
    start("quiet", above_4gib);
    EXPECT_EQ(efi_build_boot_page(record), nullptr);
    EXPECT_EQ(fw.console_text(), on_console("Image loaded at or above 4 GiB\n"));
    EXPECT_TRUE(fw.calls_to("AllocatePages").empty());
}

}  // namespace
