// efi_main on a handover block: the whole sequence, the move, and its failure table with the messages.
#include "efi/efi_main.h"
#include "efi/exit_boot.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

using namespace fake_efi;

// Runs efi_main against the fake firmware on both widths and checks either the completed block or
// the null result with its console text. SetUp builds a block whose part lies at one address and
// prefers another, free one. Each test then changes the block, the memory map or the firmware's
// answers, calls efi_main, and reads the outcome back from the block, fw and machine(). All
// arranging must come before the call, because a successful run ends boot services. The failure
// table resets the firmware and repeats SetUp for each case, so that no case inherits another's
// state.
constexpr u64 run_address = 0x5000000;
constexpr u64 preferred = 0x1000000;
// 0x40000 bytes are 64 pages, the size of the reservation for the move. It is larger than the
// 0x3000 bytes that are copied, so the two sizes cannot be confused.
constexpr u32 memory_needed = 0x40000;
constexpr u64 loader_record_address = 0x95000;

class EfiMain : public EfiTest {
protected:
    void prepare() override {
        EfiTest::prepare();
        block = map_block();
        boot_protocol_header& h = block->protocol_header;
        h.protected_entry_address = run_address;
        h.preferred_load_address = preferred;
        h.memory_needed = memory_needed;
        h.load_alignment = 0x200000;
        fw.part_copy_size = 0x3000;
        part = pattern(fw.part_copy_size, 5);
        map_bytes(run_address, part);
        fw.memory_map = {conventional(0x100000, 0x10000), conventional(preferred, 0x100000),
                         typed(loader_data, run_address, memory_needed), conventional(0x8000000, 0x1000000)};
    }
    void add_display_and_rom() {
        const u64 display = fw.add_handle();
        fw.install(display, graphics_output, fw.add_gop({.width = 1024, .height = 768}));
        fw.install(display, console_out_device, fw.allocate(8));
        fake_pci_device device;
        device.rom = pattern(0x200, 9);
        const u64 pci = fw.add_handle();
        fw.install(pci, fake_efi::pci_io, fw.add_pci_io(device));
    }
    std::vector<u64> records() const {
        std::vector<u64> out;
        for (u64 r = block->protocol_header.linked_record_list; r != 0; r = physical<linked_record>(r)->next_record)
            out.push_back(r);
        return out;
    }
    boot_parameter_block* block = nullptr;
    std::vector<u8> part;
};
KORVU_EFI_WIDTHS(EfiMain);

TEST_P(EfiMain, CompletesTheBlockMovesThePartAndLoadsKernelGdt) {
    add_display_and_rom();
    // The sixteen zero bytes leave next_record at zero, so this record is the end of the list
    // until efi_main appends to it.
    auto* loader = reinterpret_cast<linked_record*>(map_bytes(loader_record_address, std::vector<u8>(16, 0)));
    loader->record_type = 0x70;
    block->protocol_header.linked_record_list = loader_record_address;
    // Non-zero text values are set here so that the check for zero after the call proves they were
    // cleared.
    block->screen.video_mode = 3;
    block->screen.text_rows = 25;

    ASSERT_EQ(efi_main(record, block), block);
    EXPECT_TRUE(fw.console.empty());
    EXPECT_TRUE(fw.exited);

    // Framebuffer and option ROM record, behind the loader's record.
    EXPECT_EQ(block->screen.framebuffer_width, 1024);
    EXPECT_EQ(block->screen.video_mode | block->screen.text_rows, 0) << "the loader's text state is discarded";
    const std::vector<u64> list = records();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], loader_record_address);
    EXPECT_EQ(physical<pci_rom_record>(list[1])->record_type, 3u);

    // The move: to the free preferred address; the header names the old and the new place.
    EXPECT_EQ(block->protocol_header.protected_entry_address, preferred);
    EXPECT_EQ(block->protocol_header.preferred_load_address, run_address);
    EXPECT_EQ(std::memcmp(fw.bytes(preferred), part.data(), part.size()), 0);
    // The whole reservation counts, 0x40000 / 4096 = 64 pages, not just the three pages copied.
    EXPECT_EQ(fw.pages.at(preferred), memory_needed / 4096);

    // The memory map and kernel_gdt, loaded with interrupts off after boot services ended.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block->firmware_info.loader_signature), 4),
              wide() ? "EL64" : "EL32");
    EXPECT_EQ(block->memory_range_count, 4);
    EXPECT_EQ(machine().processor_events, (std::vector<std::string>{"cli", "lgdt"}));
    ASSERT_EQ(machine().loaded_tables.size(), 1u);
    const u64 descriptor = machine().loaded_tables[0];
    // Ten bytes hold a 2-byte limit and an 8-byte address, on both firmware widths.
    EXPECT_EQ(fw.pool.at(descriptor), 10u);
    u16 limit;
    u64 gdt;
    // The address starts at offset 2 and is not aligned for a u64, so both fields are copied out
    // instead of read through a pointer.
    std::memcpy(&limit, fw.bytes(descriptor), 2);
    std::memcpy(&gdt, fw.bytes(descriptor + 2), 8);
    EXPECT_EQ(limit, 0x800) << "the limit is the table's size, not size - 1";
    EXPECT_EQ(gdt, 0x100000u) << "kernel_gdt takes the first fit, before the move";
    EXPECT_EQ(fw.pages.at(gdt), 1u);
    // All 256 entries of 8 bytes, 0x800 in total, are compared at once, so a stray value in an
    // entry that should be zero fails too.
    std::vector<u64> entries(256);
    std::memcpy(entries.data(), fw.bytes(gdt), 0x800);
    std::vector<u64> expected(256, 0);
    expected[2] = 0x00cf9a000000ffff;
    expected[3] = 0x00cf92000000ffff;
    expected[4] = 0x0080890000000000;
    EXPECT_EQ(entries, expected);
}

TEST_P(EfiMain, PartAtItsPreferredAddressStaysWhereItIs) {
    block->protocol_header.protected_entry_address = preferred;
    ASSERT_EQ(efi_main(record, block), block);
    EXPECT_EQ(block->protocol_header.protected_entry_address, preferred);
    EXPECT_EQ(block->protocol_header.preferred_load_address, preferred);
    // No page entry at the preferred address means that no reservation was made for a move.
    EXPECT_FALSE(fw.pages.count(preferred));
}

TEST_P(EfiMain, PreferredAddressAbove4GiBAlwaysMovesBelow4GiB) {
    block->protocol_header.preferred_load_address = 0x100000000;
    // The address above 4 GiB is made free, so a move there would be possible and the result below
    // shows that it is passed over. The range at 0x100000 is too small, which leaves 0x1000000 as
    // the first fit.
    fw.memory_map.push_back(conventional(0x100000000, 0x1000000));
    ASSERT_EQ(efi_main(record, block), block);
    EXPECT_EQ(block->protocol_header.protected_entry_address, preferred) << "the first 2 MiB-aligned fit";
    EXPECT_EQ(block->protocol_header.preferred_load_address, run_address);
}

// A loader's part at or above 4 GiB: protected_entry_address holds the low half of its address, where
// other memory lies. Nothing is taken from there, moved or allocated, and boot services stay on.
TEST_P(EfiMain, APartAtOrAbove4GiBIsRefusedFirst) {
    for (const u64 address : {u64(0x100000000), u64(0x100000000) + run_address}) {
        SCOPED_TRACE(address);
        reset();
        fw.part_address = address;
        block->protocol_header.protected_entry_address = static_cast<u32>(address);
        EXPECT_EQ(efi_main(record, block), nullptr);
        EXPECT_EQ(fw.console_text(), on_console("Image loaded at or above 4 GiB\nefi_main() failed!\n"));
        EXPECT_TRUE(fw.calls_to("AllocatePages").empty());
        EXPECT_TRUE(fw.calls_to("AllocatePool").empty());
        EXPECT_FALSE(fw.exited);
        EXPECT_EQ(block->protocol_header.protected_entry_address, static_cast<u32>(address));
        EXPECT_TRUE(machine().processor_events.empty());
    }
    reset();
    fw.part_address = 0xfffff000;  // the highest page below 4 GiB runs on
    block->protocol_header.protected_entry_address = 0xfffff000;
    fw.part_copy_size = 0x1000;
    map_bytes(0xfffff000, pattern(0x1000, 3));
    EXPECT_EQ(efi_main(record, block), block);
}

TEST_P(EfiMain, OverflowRecordFollowsTheRomRecords) {
    add_display_and_rom();
    // 140 single pages with gaps, plus the four ranges from SetUp, give 144 entries: 128 fill the
    // block's table and 16 need the overflow record.
    for (u32 i = 0; i < 140; ++i) fw.memory_map.push_back({reserved_memory, 0x20000000 + u64(i) * 0x20000, 1});
    ASSERT_EQ(efi_main(record, block), block);
    const std::vector<u64> list = records();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(physical<linked_record>(list[0])->record_type, 3u);
    EXPECT_EQ(physical<linked_record>(list[1])->record_type, 1u);
    EXPECT_EQ(block->memory_range_count, 128);
}

struct failure_case {
    const char* name;
    const char* console;  // what the firmware console shows, before the carriage returns
    // Runs after SetUp, so its changes to the firmware and the block are not overwritten.
    std::function<void(EfiMain&, fake_firmware&, boot_parameter_block*)> arrange;
};

// The empty subclass gives the table a suite name of its own and keeps the block and helpers of
// EfiMain.
class EfiMainFailure : public EfiMain {};
KORVU_EFI_WIDTHS(EfiMainFailure);

TEST_P(EfiMainFailure, EachStepFailsWithItsMessages) {
    const failure_case cases[] = {
        {"system table signature", "",
         [](EfiMain&, fake_firmware& f, boot_parameter_block*) { f.bytes(f.system_table)[0] ^= 1; }},
        {"descriptor allocation", "Failed to alloc mem for gdt structure\nefi_main() failed!\n",
         [](EfiMain&, fake_firmware& f, boot_parameter_block*) {
             f.intercept = [](const fake_call& c) {
                 return c.service == "AllocatePool" && c.args[1] == 10 ? std::optional<u64>(out_of_resources)
                                                                       : std::nullopt;
             };
         }},
        {"table allocation", "Failed to alloc mem for gdt\nefi_main() failed!\n",
         [](EfiMain&, fake_firmware& f, boot_parameter_block*) {
             f.intercept = [](const fake_call& c) {
                 return c.service == "AllocatePages" && c.args[2] == 1 ? std::optional<u64>(out_of_resources)
                                                                       : std::nullopt;
             };
         }},
        {"no memory for the move",
         "EFI stub: ERROR: Failed to allocate usable memory for kernel.\nefi_relocate_kernel() failed!\n"
         "efi_main() failed!\n",
         [](EfiMain&, fake_firmware& f, boot_parameter_block*) { f.memory_map.resize(1); }},
        {"the part larger than the reservation", "efi_relocate_kernel() failed!\nefi_main() failed!\n",
         [](EfiMain&, fake_firmware& f, boot_parameter_block*) { f.part_copy_size = memory_needed + 1; }},
        {"ExitBootServices refusing twice", "exit_boot() failed!\nefi_main() failed!\n",
         [](EfiMain&, fake_firmware& f, boot_parameter_block*) { f.exit_boot_refusals = 2; }},
        {"conversion after ExitBootServices", "",
         [](EfiMain&, fake_firmware& f, boot_parameter_block* b) {
             f.intercept = [b](const fake_call& c) {
                 if (c.service == "ExitBootServices") b->firmware_info.descriptor_size = 0;  // an unusable map
                 return std::optional<u64>();
             };
         }},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();  // a fresh firmware and block for each case
        c.arrange(*this, fw, block);
        EXPECT_EQ(efi_main(record, block), nullptr);
        EXPECT_EQ(fw.console_text(), on_console(c.console));
        EXPECT_TRUE(machine().processor_events.empty()) << "interrupts stay as they were";
        report_misuse();
    }
}

}  // namespace
