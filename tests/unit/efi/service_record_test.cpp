// The service record's fill from the system table, and the console and file wrappers, on both widths.
#include "efi/console_out.h"
#include "efi/file_protocol.h"
#include "efi/service_record.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

class ServiceRecord : public EfiTest {};
KORVU_EFI_WIDTHS(ServiceRecord);

TEST_P(ServiceRecord, FillTakesConsoleAndTheEightServicesAtTheWidthsOffsets) {
    EXPECT_EQ(efi_active_record(), record);
    EXPECT_EQ(current_system_table, fw.system_table);
    EXPECT_EQ(record->console_out, fw.console_out);
    const std::pair<u64, const char*> services[] = {
        {u64(record->allocate_pool), "AllocatePool"},   {u64(record->allocate_pages), "AllocatePages"},
        {u64(record->get_memory_map), "GetMemoryMap"},  {u64(record->free_pool), "FreePool"},
        {u64(record->free_pages), "FreePages"},         {u64(record->locate_handle), "LocateHandle"},
        {u64(record->handle_protocol), "HandleProtocol"}, {u64(record->exit_boot_services), "ExitBootServices"},
    };
    for (const auto& [field, name] : services) {
        EXPECT_EQ(field, fw.function_address(name)) << name;
        // On the narrow width a fill that read eight bytes per table entry would pull the
        // neighbouring entry into the upper half, so that half must be zero.
        if (!wide()) {
            EXPECT_EQ(field >> 32, 0u) << name;
        }
    }
    EXPECT_EQ(record->image_handle, fw.image_handle);
    EXPECT_TRUE(fw.calls.empty()) << "the fill calls no firmware function";
}

TEST_P(ServiceRecord, SignatureOneBitOffFailsWithNoFieldWritten) {
    // Byte 7 is the last byte of the eight-byte signature, so a comparison of only the low 32 bits
    // would still accept this table.
    fw.bytes(fw.system_table)[7] ^= 0x10;
    efi_service_record* r = prepare_record();
    // The copy is taken before the fill, so the byte comparison below covers the whole record and
    // not just the fields a check names.
    const efi_service_record before = *r;
    EXPECT_FALSE(efi_fill_service_record(r));
    EXPECT_EQ(std::memcmp(&before, r, sizeof before), 0);
    EXPECT_EQ(r->console_out, 0u);
    EXPECT_TRUE(fw.calls.empty());
}

TEST_P(ServiceRecord, AsciiConsoleSendsOneUnitPerCallWithACarriageReturnBeforeEachLineFeed) {
    // Three characters become four calls: A, carriage return, line feed, B.
    efi_console_out_ascii("A\nB");
    const auto calls = fw.calls_to("OutputString");
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(fw.console, u"A\r\nB");
    for (const fake_call& c : calls) EXPECT_EQ(c.args[0], fw.console_out);

    fw.calls.clear();
    efi_console_out_ascii("");
    EXPECT_TRUE(fw.calls.empty()) << "an empty string makes no call";

    fw.console.clear();
    // As a signed char 0xe9 is -23, which sign-extends to 0xffe9 in 16 bits; '!' is below 0x80 and
    // keeps its value.
    efi_console_out_ascii("\xe9!");
    EXPECT_EQ(fw.console, std::u16string({char16_t(0xffe9), u'!'})) << "bytes widen as signed values";
}

TEST_P(ServiceRecord, Utf16ConsolePassesTheFirmwaresStatus) {
    const u16 text[] = {'o', 'k', 0};
    EXPECT_EQ(efi_console_out_utf16(text), efi_success);
    EXPECT_EQ(fw.console, u"ok");
    // The value the intercept returns becomes the service's status, and the wrapper must hand it
    // on.
    fw.intercept = [](const fake_call&) { return std::optional<u64>(fake_efi::device_error); };
    EXPECT_EQ(efi_console_out_utf16(text), fake_efi::device_error);
}

TEST_P(ServiceRecord, FileReadAndCloseGoThroughTheWidthsMembers) {
    const u64 file = fw.add_file("initrd bytes");
    u8* buffer = machine().map_physical(0x200000, 64);
    // size goes in as the number of bytes wanted and comes back as the number read; 6 of the
    // file's 12 bytes are asked for.
    u64 size = 6;
    EXPECT_EQ(efi_read_file_part(file, &size, 0x200000), efi_success);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "initrd");
    EXPECT_EQ(efi_file_release(file), efi_success);
    EXPECT_TRUE(fw.files.at(file).closed);

    // Only Read gets an answer here; nullopt gives none for other services. The file is already
    // closed, so the error expected below comes from this answer.
    fw.intercept = [](const fake_call& c) {
        return c.service == "Read" ? std::optional<u64>(fake_efi::device_error) : std::nullopt;
    };
    EXPECT_EQ(efi_read_file_part(file, &size, 0x200000), fake_efi::device_error) << "statuses come back unchanged";
}

}  // namespace
