// PCI option ROM records: appended behind the records already in the list, released when a read fails.
#include "efi/option_roms.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

using namespace fake_efi;

// Address of the record that one test puts into the list before the option ROMs are collected.
constexpr u64 loader_record_address = 0x95000;

class OptionRoms : public EfiTest {
protected:
    void prepare() override {
        EfiTest::prepare();
        block = map_block();
    }
    u64 device(const fake_pci_device& d) {
        const u64 h = fw.add_handle();
        fw.install(h, fake_efi::pci_io, fw.add_pci_io(d));
        return h;
    }
    static fake_pci_device with_rom(u16 vendor, size_t rom_bytes, u8 seed) {
        fake_pci_device d;
        d.vendor = vendor;
        d.device_id = vendor + 1;
        d.bus = vendor & 0xff;
        d.device = 3;
        d.function = 1;
        d.segment = 0;
        d.rom = pattern(rom_bytes, seed);
        return d;
    }
    // The records of the list, in order.
    std::vector<u64> records() const {
        std::vector<u64> out;
        for (u64 r = block->protocol_header.linked_record_list; r != 0; r = physical<linked_record>(r)->next_record)
            out.push_back(r);
        return out;
    }
    void expect_record(u64 address, const fake_pci_device& d) {
        const auto* r = physical<pci_rom_record>(address);
        EXPECT_EQ(r->next_record == 0, address == records().back());
        EXPECT_EQ(r->record_type, 3u);
        EXPECT_EQ(r->record_length, d.rom.size() + 48);
        EXPECT_EQ(r->vendor, d.vendor);
        EXPECT_EQ(r->devid, d.device_id);
        EXPECT_EQ(r->rom_image_size, d.rom.size());
        EXPECT_EQ(r->segment_number, d.segment);
        EXPECT_EQ(r->bus_number, d.bus);
        EXPECT_EQ(r->device_number, d.device);
        EXPECT_EQ(r->function_number, d.function);
        EXPECT_EQ(std::memcmp(r->rom_bytes, d.rom.data(), d.rom.size()), 0);
        // 32-bit firmware: the head is zeroed, so the padding and the high halves of the location read 0;
        // 64-bit firmware leaves the padding as the pool handed it out.
        const u8 padding = wide() ? fw.pool_fill : 0;
        for (u8 b : r->padding) EXPECT_EQ(b, padding);
        EXPECT_TRUE(fw.pool.count(address)) << "records are never released";
        EXPECT_EQ(fw.pool.at(address), d.rom.size() + 64);
    }
    boot_parameter_block* block = nullptr;
};
KORVU_EFI_WIDTHS(OptionRoms);

TEST_P(OptionRoms, NoPciHandleMeansNoRecordNoMessageNoPoolCall) {
    // With no handle to look at, the pass ends before it allocates a handle buffer, so there is
    // nothing to free either.
    efi_collect_option_roms(block);
    EXPECT_EQ(block->protocol_header.linked_record_list, 0u);
    EXPECT_TRUE(fw.console.empty());
    EXPECT_TRUE(fw.calls_to("AllocatePool").empty());
    EXPECT_TRUE(fw.calls_to("FreePool").empty());
}

// A size query that answers success hands back no list to read handles from: no ROMs, as with no handle.
TEST_P(OptionRoms, SizeQueryAnsweringSuccessMeansNoRecords) {
    device(with_rom(1, 0x40, 1));
    for (const u64 reported : {u64(0), u64(fw.word_size()), u64(64 * fw.word_size())}) {
        SCOPED_TRACE(reported);
        fw.calls.clear();
        fw.intercept = [this, reported](const fake_call& c) -> std::optional<u64> {
            if (c.service != "LocateHandle" || c.args[4] != 0) return std::nullopt;
            fw.store_word(c.args[3], reported);
            return success;
        };
        efi_collect_option_roms(block);
        EXPECT_EQ(block->protocol_header.linked_record_list, 0u);
        EXPECT_EQ(fw.calls.size(), 1u) << "only the size query";
        EXPECT_TRUE(fw.console.empty());
    }
}

TEST_P(OptionRoms, RecordsFollowTheLoadersInHandleOrder) {
    // The 32 zero bytes make next_record 0, so this record is the tail that the new ones must be
    // linked behind. Overwriting the list head instead would lose it.
    auto* loader = reinterpret_cast<linked_record*>(map_bytes(loader_record_address, std::vector<u8>(32, 0)));
    loader->record_type = 0x77;
    block->protocol_header.linked_record_list = loader_record_address;
    // The second ROM has an odd size, 0x801, which must appear unrounded in the record.
    const fake_pci_device first = with_rom(0x8086, 0x200, 1), second = with_rom(0x1af4, 0x801, 2);
    device(first);
    device(second);

    efi_collect_option_roms(block);
    const std::vector<u64> list = records();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], loader_record_address);
    expect_record(list[1], first);
    expect_record(list[2], second);
    EXPECT_TRUE(fw.console.empty());
    // The two blocks left are the records, which stay in use through the list.
    EXPECT_EQ(fw.pool.size(), 2u) << "the handle buffer is released";
}

TEST_P(OptionRoms, DevicesWithoutARomImageGetNoRecord) {
    fake_pci_device null_image = with_rom(1, 0x100, 1), empty = with_rom(2, 0x100, 1), refused = with_rom(3, 0x100, 1);
    null_image.rom_image_null = true;
    // The image pointer is present here but the size is 0, the reverse of the device before it.
    empty.rom_size_override = 0;
    refused.attributes_status = unsupported;
    for (const auto& d : {null_image, empty, refused}) device(d);
    const fake_pci_device good = with_rom(4, 0x40, 9);
    // Registered after the three devices without a usable image, so its record shows that the pass
    // goes on past them.
    device(good);
    const u64 no_interface = fw.add_handle();
    // A handle that has the protocol installed but with a null interface. It must be passed over,
    // not called through.
    fw.install(no_interface, fake_efi::pci_io, 0);

    efi_collect_option_roms(block);
    ASSERT_EQ(records().size(), 1u);
    expect_record(records()[0], good);
    EXPECT_TRUE(fw.console.empty());
}

TEST_P(OptionRoms, AttributesQueryPassesTheWidthsWords) {
    device(with_rom(5, 0x10, 1));
    efi_collect_option_roms(block);
    const auto calls = fw.calls_to("Attributes");
    ASSERT_EQ(calls.size(), 1u);
    // The 64-bit attributes argument is two words on 32-bit firmware: interface, Get, low, high, result.
    EXPECT_EQ(calls[0].args[1], 0u);
    EXPECT_EQ(calls[0].args[2], 0u);
    // On 64-bit firmware the result pointer follows the attributes directly, in slot 3. On 32-bit
    // firmware the high word takes slot 3 and moves the pointer to slot 4. A call with the wrong
    // layout would put the 0 and the pointer the wrong way round.
    EXPECT_NE(calls[0].args[wide() ? 3 : 4], 0u);
    EXPECT_EQ(calls[0].args[wide() ? 4 : 3], 0u);
}

// One device whose read fails at a given step, and the console text that step leaves.
struct failing_read {
    const char* name;
    fake_pci_device device;
    const char* message;
};

TEST_P(OptionRoms, FailedReadsReleaseTheRecordAndTheNextDeviceIsStillRecorded) {
    fake_pci_device vendor = with_rom(1, 0x20, 1), devid = with_rom(2, 0x20, 1), location = with_rom(3, 0x20, 1);
    // Each device fails a different one of the three reads, which take place after the record was
    // allocated, so the record has to be released in each case.
    vendor.vendor_read_status = device_error;
    devid.device_id_read_status = device_error;
    location.location_status = device_error;
    const failing_read cases[] = {
        {"vendor", vendor, "Failed to read rom->vendor\n"},
        {"device id", devid, "Failed to read rom->devid\n"},
        {"location", location, ""},
    };
    for (const failing_read& c : cases) {
        SCOPED_TRACE(c.name);
        // The record of the case before is still in the pool and linked, so the head is cleared to
        // start an empty list.
        block->protocol_header.linked_record_list = 0;
        fw.console.clear();
        fw.calls.clear();
        const u64 bad = device(c.device);
        const fake_pci_device good = with_rom(9, 0x30, 4);
        // Registered after the failing device, so it is reached only if the pass goes on.
        const u64 next = device(good);
        efi_collect_option_roms(block);
        EXPECT_EQ(fw.console_text(), on_console(c.message));
        ASSERT_EQ(records().size(), 1u);
        expect_record(records()[0], good);
        ASSERT_EQ(fw.calls_to("AllocatePool").size(), 3u);  // handle buffer, two records
        const auto frees = fw.calls_to("FreePool");
        ASSERT_EQ(frees.size(), 2u) << "the failed record, then the handle buffer";
        EXPECT_FALSE(fw.pool.count(frees[0].args[0]));
        // The block released first must not be the record that ended up in the list.
        EXPECT_NE(frees[0].args[0], records()[0]);
        // Both handles go, or the next case would also find these devices and its counts would be
        // wrong.
        fw.remove(bad);
        fw.remove(next);
    }
}

TEST_P(OptionRoms, RecordAllocationFailurePrintsAndGoesOn) {
    const fake_pci_device big = with_rom(1, 0x300, 1), good = with_rom(2, 0x40, 2);
    device(big);
    device(good);
    fw.intercept = [](const fake_call& c) {
        // 0x300 + 64 is the size of the big device's record alone; the good one asks for 0x80. The
        // handle buffer is let through, so the pass gets as far as the records.
        return c.service == "AllocatePool" && c.args[1] == 0x300 + 64 ? std::optional<u64>(out_of_resources)
                                                                      : std::nullopt;
    };
    efi_collect_option_roms(block);
    EXPECT_EQ(fw.console_text(), on_console("Failed to alloc mem for rom\n"));
    ASSERT_EQ(records().size(), 1u);
    expect_record(records()[0], good);
}

TEST_P(OptionRoms, HandleBufferAllocationFailureEndsThePass) {
    device(with_rom(1, 0x40, 1));
    // Refuses each pool request, and the handle buffer is the first. Without it no device can be
    // visited, so the pass stops, and with nothing allocated there is nothing to free.
    fw.intercept = [](const fake_call& c) {
        return c.service == "AllocatePool" ? std::optional<u64>(out_of_resources) : std::nullopt;
    };
    efi_collect_option_roms(block);
    EXPECT_EQ(fw.console_text(), on_console("Failed to alloc mem for pci_handle\n"));
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(fw.calls_to("FreePool").empty());
}

// RomSize + 64 would wrap a 32-bit allocation size and RomSize + 48 the 32-bit record_length: the device
// is refused as an allocation that cannot be made, on both widths.
TEST_P(OptionRoms, RomSizeThatWouldWrapIsRefused) {
    fake_pci_device huge = with_rom(1, 0x40, 1);
    // The size is 0xffffffeb. In 32 bits, adding 64 leaves 43 and adding 48 leaves 27, so a
    // wrapped request would give a block far too small for the image.
    huge.rom_size_override = 0xffffffffu - 20;
    device(huge);
    efi_collect_option_roms(block);
    EXPECT_EQ(fw.console_text(), on_console("Failed to alloc mem for rom\n"));
    EXPECT_TRUE(records().empty());
    // The size is checked before the firmware is asked, so no record allocation is recorded.
    EXPECT_EQ(fw.calls_to("AllocatePool").size(), 1u) << "only the handle buffer";
}

}  // namespace
