// The "initrd=" files: the name grammar, loading from a fake boot volume, and the failure table with its
// messages, clean-up order and statuses.
#include "efi/command_line.h"
#include "efi/option_files.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

using namespace fake_efi;

// The one conventional range the fixture offers, 127 MiB that end at 128 MiB. The default ceiling
// lies above that end, so placement is bounded by the memory itself unless a test passes a lower
// top.
constexpr u64 memory_start = 0x100000;
constexpr u64 memory_end = 0x8000000;
constexpr u64 ceiling = 0x7fffffff;
constexpr u64 mib = 0x100000;

// The names one command line gives, as the firmware receives them.
std::vector<std::u16string> names_of(const char* command_line) {
    std::vector<std::u16string> out;
    efi_option_name name;
    // The routine returns where the next search has to start, or null when no further option is
    // found, so its result is both the loop condition and the next position.
    for (const char* p = command_line; (p = efi_next_option_name(p, "initrd=", &name)) != nullptr;) {
        u16 buffer[efi_file_name_units];
        // With the buffer filled with 0xcc, a missing NUL shows up as extra units in the name
        // instead of being hidden by memory that happened to be zero.
        std::memset(buffer, 0xcc, sizeof buffer);
        efi_file_name_utf16(name, buffer);
        out.emplace_back(reinterpret_cast<const char16_t*>(buffer));
    }
    return out;
}

// The command line is a std::string because one row builds it from a 300 character name.
struct grammar_case {
    std::string command_line;
    std::vector<std::u16string> names;
};

TEST(OptionNames, FollowTheGrammar) {
    const std::string long_name(300, 'n');
    // Separators are dropped only at the start of a name; further in, each slash becomes a
    // backslash and doubled ones stay double. Bytes from 0x80 up are widened with their sign, so
    // 0xe9 becomes 0xffe9. A name of 300 characters is cut to 255 units, and the option after it
    // is still found.
    const grammar_case cases[] = {
        {"initrd=a.img", {u"a.img"}},
        {"root=/dev/x initrd=a.img quiet", {u"a.img"}},
        {"initrd=a initrd=b", {u"a", u"b"}},
        {"initrd=a\ninitrd=b", {u"a", u"b"}},
        {"initrd=\\\\//\\boot/a.img", {u"boot\\a.img"}},  // leading separators of both kinds are skipped
        {"initrd=boot//a", {u"boot\\\\a"}},
        {"initrd=", {u""}},                // an empty name counts
        {"initrd= initrd=b", {u"", u"b"}},
        {"xinitrd=a", {u"a"}},             // inside a longer word
        {"initrd=initrd=a", {u"initrd=a"}},  // the next search starts behind the name
        {"initrd=a\tb", {u"a\tb"}},       // only a blank, LF or NUL ends a name
        {"initrd=" + long_name + " initrd=b", {std::u16string(255, u'n'), u"b"}},
        {"initrd=\xe9\x80\xff", {std::u16string({char16_t(0xffe9), char16_t(0xff80), char16_t(0xffff)})}},
        {"root=/dev/x", {}},
        {"", {}},
    };
    for (const grammar_case& c : cases) {
        SCOPED_TRACE(c.command_line);
        EXPECT_EQ(names_of(c.command_line.c_str()), c.names);
    }
}

TEST(OptionNames, TheNameBufferHoldsAtMost255UnitsAndTheirNul) {
    const std::string name(300, 'x');
    // Four units more than the routine is told about, so that a write past its end lands in memory
    // the test can inspect.
    u16 buffer[efi_file_name_units + 4];
    std::memset(buffer, 0xcc, sizeof buffer);
    efi_file_name_utf16({name.c_str(), name.size()}, reinterpret_cast<u16(&)[efi_file_name_units]>(buffer));
    // Index 254 holds the last unit of the name, 255 the NUL, and 256 is the first unit the
    // routine must leave alone.
    EXPECT_EQ(buffer[254], u'x');
    EXPECT_EQ(buffer[255], 0);
    EXPECT_EQ(buffer[256], 0xcccc) << "nothing is written behind the buffer";
}

class OptionFiles : public EfiTest {
protected:
    void prepare() override {
        EfiTest::prepare();
        file_read_step = file_read_step_chunked;
        fw.memory_map = {conventional(memory_start, memory_end - memory_start)};
        device = fw.add_volume();
        image = fw.add_loaded_image({.device_handle = device});
    }
    void TearDown() override {
        file_read_step = file_read_step_chunked;
        EfiTest::TearDown();
    }

    efi_status load(const char* command_line, u64 top = ceiling) {
        // Nonzero markers, so that a 0 in either result proves the routine wrote it.
        address = 0xdead;
        size = 0xbeef;
        return efi_load_option_files(image, command_line, "initrd=", top, &address, &size);
    }
    static std::string pattern_text(size_t n) {
        // Bytes that vary along the file, so a piece stored at the wrong offset makes the
        // comparison fail. A file of one repeated letter would not show that.
        const std::vector<u8> v = pattern(n);
        return {v.begin(), v.end()};
    }
    // Meaningful only after a load that succeeded and returned pages; it reads size bytes at
    // address.
    std::string loaded() const { return {reinterpret_cast<const char*>(fw.bytes(address)), size}; }
    // Nothing left over: no file open (the root directories stay open), no pool, no pages.
    void expect_all_given_back() const {
        EXPECT_TRUE(fw.open_files().empty());
        EXPECT_TRUE(fw.pool.empty());
        EXPECT_TRUE(fw.pages.empty());
        // load put nonzero markers here, so these two checks also show that the results are
        // cleared on failure.
        EXPECT_EQ(address, 0u);
        EXPECT_EQ(size, 0u);
    }
    // The services called from the first call of from on, in order.
    std::vector<std::string> services_from(const std::string& from) const {
        std::vector<std::string> out;
        bool on = false;
        for (const fake_call& c : fw.calls) {
            on |= c.service == from;
            // A run of OutputString calls is folded into one entry, so the expected order does not
            // depend on how many calls a message takes. The out.empty() test comes first because
            // back() needs an element.
            if (on && (out.empty() || c.service != "OutputString" || out.back() != "OutputString"))
                out.push_back(c.service);
        }
        return out;
    }
    // Answers the nth AllocatePool call (from 1) with status.
    void refuse_pool(u32 nth, u64 status) {
        // The counter lives inside the handler, which is why the lambda is mutable, and it starts
        // at 0 for each refuse_pool call. Because of the short circuit only AllocatePool calls
        // advance it.
        fw.intercept = [n = 0u, nth, status](const fake_call& c) mutable -> std::optional<u64> {
            if (c.service == "AllocatePool" && ++n == nth) return status;
            return std::nullopt;
        };
    }

    u64 device = 0;
    u64 image = 0;
    u64 address = 0;
    u64 size = 0;
};
KORVU_EFI_64BIT_ONLY(OptionFiles);

TEST_P(OptionFiles, NoOptionNoFirmwareCall) {
    // A null command line is treated like one without the option: success, with both results set
    // to 0.
    for (const char* line : {"", "root=/dev/x quiet", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(load(line), efi_success);
        EXPECT_EQ(address, 0u);
        EXPECT_EQ(size, 0u);
    }
    EXPECT_TRUE(fw.calls.empty());
}

TEST_P(OptionFiles, AMissingOutPointerDoesNothing) {
    u64 a = 7;
    // Both pointers are checked before either is written, so the valid one keeps its 7.
    EXPECT_EQ(efi_load_option_files(image, "initrd=a", "initrd=", ceiling, &a, nullptr), efi_invalid_parameter);
    EXPECT_EQ(efi_load_option_files(image, "initrd=a", "initrd=", ceiling, nullptr, &a), efi_invalid_parameter);
    EXPECT_EQ(a, 7u);
    EXPECT_TRUE(fw.calls.empty());
}

TEST_P(OptionFiles, TwoFilesBackToBackInOnePageBelowTheCeiling) {
    // The volume is keyed by the converted name: /boot/b loses its leading slash and is opened as
    // boot\b.
    fw.volume[u"a"] = {.content = "abc"};
    fw.volume[u"boot\\b"] = {.content = "defgh"};
    ASSERT_EQ(load("initrd=a quiet initrd=/boot/b"), efi_success);
    EXPECT_EQ(size, 8u);
    // The 3 and 5 bytes are joined without padding into 8, which need one page. The highest one
    // below 0x8000000 is 0x7fff000.
    EXPECT_EQ(address, memory_end - 0x1000) << "the highest 4 KiB boundary where 8 bytes fit";
    EXPECT_EQ(fw.pages.at(address), 1u);
    EXPECT_EQ(loaded(), "abcdefgh");
    EXPECT_EQ(fw.opened, (std::vector<std::u16string>{u"a", u"boot\\b"}));
    EXPECT_EQ(fw.calls_to("OpenVolume").size(), 1u);
    EXPECT_TRUE(fw.open_files().empty()) << "every file is closed once read";
    EXPECT_TRUE(fw.pool.empty()) << "the file list and the information buffers are given back";
    // The list is the first pool allocation and has one entry for each option, so the names are
    // counted before a file is opened.
    EXPECT_EQ(fw.calls_to("AllocatePool")[0].args[1], 2u * sizeof(file_list_entry));
    EXPECT_TRUE(fw.console.empty());
}

TEST_P(OptionFiles, ACeilingBelowTheMemoryEndPlacesTheFilesBelowIt) {
    fw.volume[u"a"] = {.content = std::string(5000, 'a')};
    ASSERT_EQ(load("initrd=a", 0x4000000), efi_success);
    // 5000 bytes take two pages, placed at 0x3ffe000. They end exactly at the ceiling, so the
    // ceiling itself is the first address not used.
    EXPECT_EQ(address, 0x4000000u - 0x2000);
    EXPECT_EQ(fw.pages.at(address), 2u);
}

TEST_P(OptionFiles, ReadsInPiecesOfOneMibOrWholeAfterNochunk) {
    const std::string content(5 * mib / 2, 'z');
    fw.volume[u"big"] = {.content = content};
    ASSERT_EQ(load("initrd=big"), efi_success);
    EXPECT_EQ(fw.read_requests, (std::vector<u64>{mib, mib, mib / 2}));
    EXPECT_EQ(loaded(), content);

    reset();
    fw.volume[u"big"] = {.content = content};
    const char* line = "efi=nochunk initrd=big";
    efi_apply_efi_option(line);
    ASSERT_EQ(load(line), efi_success);
    EXPECT_EQ(fw.read_requests, std::vector<u64>{5 * mib / 2});
    EXPECT_EQ(loaded(), content);
}

TEST_P(OptionFiles, ShortReadsGoOnWhereTheyStopped) {
    std::string content = pattern_text(5000);
    fw.volume[u"a"] = {.content = content, .read_limit = 1500};
    ASSERT_EQ(load("initrd=a"), efi_success);
    // Each request asks for all that is still missing: 5000, less 1500 delivered gives 3500, then
    // 2000, then 500.
    EXPECT_EQ(fw.read_requests, (std::vector<u64>{5000, 3500, 2000, 500}));
    EXPECT_EQ(loaded(), content);
}

TEST_P(OptionFiles, EmptyFilesAreClosedWithoutAReadAndTakeNoPages) {
    fw.volume[u"a"] = {};
    fw.volume[u"b"] = {};
    // With a total of 0 there is nothing to place, so the load succeeds with address and size 0.
    // The two files were opened to learn their sizes and still have to be closed.
    EXPECT_EQ(load("initrd=a initrd=b"), efi_success);
    expect_all_given_back();
    EXPECT_TRUE(fw.calls_to("Read").empty());
    EXPECT_TRUE(fw.calls_to("AllocatePages").empty());
    EXPECT_EQ(fw.calls_to("Close").size(), 2u);
}

TEST_P(OptionFiles, AnEmptyNameReachesOpenUnchanged) {
    // An empty name is still an option, so the load fails on it instead of passing over it.
    EXPECT_EQ(load("initrd= quiet"), not_found);
    EXPECT_EQ(fw.opened, std::vector<std::u16string>{u""});
    EXPECT_EQ(fw.console_text(), on_console("Failed to open file: \n"));
}

TEST_P(OptionFiles, GetInfoThatAsksForABiggerBufferTwice) {
    fw.volume[u"a"] = {.content = "abc", .bigger_buffer_requests = 2};
    ASSERT_EQ(load("initrd=a"), efi_success);
    // The fixed part is 0x50 bytes and the name with its NUL adds two units of 2 bytes, 84 in
    // total.
    const u64 need = 0x50 + 2 * 2;  // EFI_FILE_INFO with the name "a"
    std::vector<u64> sizes;
    for (const fake_call& c : fw.calls_to("AllocatePool")) sizes.push_back(c.args[1]);
    // The first 16 bytes are the list for one file. The information buffer is then tried with 84,
    // 108 and 132 bytes, because the firmware turns down the first two.
    EXPECT_EQ(sizes, (std::vector<u64>{16, need, need + 24, need + 48, 0x528})) << "then the memory map";
    EXPECT_EQ(fw.calls_to("GetInfo").size(), 4u) << "the size query, then three buffers";
    EXPECT_EQ(loaded(), "abc");
    EXPECT_TRUE(fw.pool.empty());
}

TEST_P(OptionFiles, TheSecondOfThreeFilesMissing) {
    fw.volume[u"a"] = {.content = "abc"};
    fw.volume[u"c"] = {.content = "def"};
    // The files are opened before any is read, so a is already open when the second name fails and
    // has to be closed on the way out.
    EXPECT_EQ(load("initrd=a initrd=missing initrd=c"), not_found);
    EXPECT_EQ(fw.console_text(), on_console("Failed to open file: missing\n"));
    EXPECT_EQ(fw.opened, (std::vector<std::u16string>{u"a", u"missing"})) << "the third is never opened";
    expect_all_given_back();
}

TEST_P(OptionFiles, AFileShorterThanItsSizeFailsWhenAReadDeliversNothing) {
    fw.volume[u"a"] = {.content = "abc"};
    // The file claims 10 bytes but holds 6. The first read delivers 6, the request for the other 4
    // delivers 0, and that must end the load, since repeating the request would never finish.
    fw.volume[u"short"] = {.content = "123456", .file_size = 10};
    EXPECT_EQ(load("initrd=a initrd=short"), efi_end_of_file);
    EXPECT_EQ(fw.read_requests, (std::vector<u64>{3, 10, 4}));
    EXPECT_EQ(fw.console_text(), on_console("EFI stub: ERROR: Failed to read file\n"));
    expect_all_given_back();
}

TEST_P(OptionFiles, SizesWhoseSumWrapsAreRefusedAsTheAllocationThatCannotBeHad) {
    fw.volume[u"a"] = {.content = "abc", .file_size = u64(1) << 63};
    fw.volume[u"b"] = {.content = "def", .file_size = u64(1) << 63};
    EXPECT_EQ(load("initrd=a initrd=b"), efi_out_of_resources);
    EXPECT_EQ(fw.console_text(), on_console("EFI stub: ERROR: Failed to alloc highmem for files\n"));
    EXPECT_TRUE(fw.calls_to("AllocatePages").empty()) << "nothing is allocated short";
    EXPECT_TRUE(fw.calls_to("Read").empty());
    expect_all_given_back();

    reset();
    fw.volume[u"a"] = {.content = "abc", .file_size = ~u64(0)};  // its page count would wrap
    EXPECT_EQ(load("initrd=a"), not_found);
    EXPECT_EQ(fw.console_text(), on_console("EFI stub: ERROR: Failed to alloc highmem for files\n"));
    EXPECT_TRUE(fw.calls_to("AllocatePages").empty());
    expect_all_given_back();
}

// One row of the failure table: how the firmware fails, the message, the status.
struct failure_row {
    const char* what;
    std::function<void()> arrange;
    std::string message;
    u64 status;
};

TEST_P(OptionFiles, EveryFailureGivesBackWhatItTookAndClosesEveryFile) {
    const failure_row rows[] = {
        {"file list", [this] { refuse_pool(1, out_of_resources); },
         "EFI stub: ERROR: Failed to alloc mem for file handle list\n", out_of_resources},
        {"file system protocol",
         [this] { image = fw.add_loaded_image({.device_handle = fw.add_handle()}); },
         "Failed to handle fs_proto\n", unsupported},
        {"volume", [this] { fw.open_volume_status = device_error; },
         "Failed to open volume\n", device_error},
        {"open of file 1", [this] { fw.volume[u"b"].open_status = device_error; },
         "Failed to open file: b\n", device_error},
        {"size query answers success",
         [this] { fw.volume[u"b"].size_query_status = success; },
         "Failed to get file info size\n", unsupported},
        {"size query fails",
         [this] { fw.volume[u"b"].size_query_status = device_error; },
         "Failed to get file info size\n", device_error},
        {"information buffer", [this] { refuse_pool(3, out_of_resources); },
         "Failed to alloc mem for file info\n", out_of_resources},
        {"information", [this] { fw.volume[u"b"].info_status = device_error; },
         "Failed to get initrd info\n", device_error},
        {"load area", [this] { fw.volume[u"c"].file_size = memory_end; },
         "EFI stub: ERROR: Failed to alloc highmem for files\n", not_found},
        {"read of file 1", [this] { fw.volume[u"b"].read_status = device_error; },
         "EFI stub: ERROR: Failed to read file\n", device_error},
        {"read that delivers more than asked",
         [this] {
             // The second Read (of b) reports one byte more than it was asked for.
             fw.intercept = [this, reads = 0](const fake_call& c) mutable -> std::optional<u64> {
                 if (c.service != "Read" || ++reads != 2) return std::nullopt;
                 fw.store_word(c.args[1], fw.load_word(c.args[1]) + 1);
                 return success;
             };
         },
         "EFI stub: ERROR: Failed to read file\n", device_error},
    };
    for (const failure_row& row : rows) {
        SCOPED_TRACE(row.what);
        reset();
        fw.volume[u"a"] = {.content = "abc"};
        fw.volume[u"b"] = {.content = "defgh"};
        fw.volume[u"c"] = {.content = "ijkl"};
        row.arrange();
        EXPECT_EQ(load("initrd=a initrd=b initrd=c"), row.status);
        EXPECT_EQ(fw.console_text(), on_console(row.message));
        expect_all_given_back();
        report_misuse();
    }
}

TEST_P(OptionFiles, CleanUpOrderMessageAreaFilesListAfterAFailedRead) {
    fw.volume[u"a"] = {.content = "abc"};
    fw.volume[u"b"] = {.content = "defgh", .read_status = device_error};
    fw.volume[u"c"] = {.content = "ijkl"};
    EXPECT_EQ(load("initrd=a initrd=b initrd=c"), device_error);
    // File a is read and closed before b is tried. After the failed read the message comes first,
    // then the load area is released, the files still open are closed, and the list is freed last
    // because it holds their handles.
    EXPECT_EQ(services_from("Read"),
              (std::vector<std::string>{"Read", "Close", "Read", "OutputString", "FreePages", "Close", "Close",
                                        "FreePool"}));
    const std::vector<fake_call> closes = fw.calls_to("Close");
    ASSERT_EQ(closes.size(), 3u);
    // closes[0] belongs to a. The clean-up has to start at the failing file, or a would be closed
    // twice.
    EXPECT_EQ(fw.files.at(closes[1].args[0]).name, u"b") << "the failing file first, then those after it";
    EXPECT_EQ(fw.files.at(closes[2].args[0]).name, u"c");
}

TEST_P(OptionFiles, TheInformationBufferIsFreedBeforeItsFailureIsReported) {
    fw.volume[u"a"] = {.content = "abc", .info_status = device_error};
    EXPECT_EQ(load("initrd=a"), device_error);
    // The first GetInfo asks for the size, the second fills the buffer and fails. The first
    // FreePool gives back that buffer, the last one the file list.
    EXPECT_EQ(services_from("GetInfo"),
              (std::vector<std::string>{"GetInfo", "AllocatePool", "GetInfo", "FreePool", "OutputString", "Close",
                                        "FreePool"}));
}

TEST_P(OptionFiles, OpenFileSizedStoresTheFileAsSoonAsItIsOpen) {
    fw.volume[u"a"] = {.content = "abc", .info_status = device_error};
    // The root directory is opened directly because this test calls efi_open_file_sized without
    // the loader around it.
    const u64 root = [&] {
        u64 r = 0;
        EXPECT_EQ(efi_open_boot_volume(image, &r), efi_success);
        return r;
    }();
    const u16 name[] = {'a', 0};
    u64 file = 0, file_size = 77;
    // The handle is stored even though the call fails, but it is already closed by then, so a
    // caller must not close it again.
    EXPECT_EQ(efi_open_file_sized(root, name, &file, &file_size), device_error);
    ASSERT_TRUE(fw.files.count(file));
    EXPECT_EQ(fw.files.at(file).name, u"a");
    EXPECT_TRUE(fw.files.at(file).closed) << "closed again by the routine itself";
    EXPECT_EQ(file_size, 77u) << "the size is stored on success only";

    fw.volume[u"a"].info_status = success;
    EXPECT_EQ(efi_open_file_sized(root, name, &file, &file_size), efi_success);
    EXPECT_EQ(file_size, 3u);
    // On success the file stays open and closing it is left to the caller.
    EXPECT_FALSE(fw.files.at(file).closed);
    EXPECT_FALSE(fw.files.at(root).closed) << "nothing closes the root directory";
}

}  // namespace
