// The image file built from a small kernel and a synthetic part: layout, size-dependent fields, the
// patched move distance, the CRC trailer, reproducibility and every refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "image/header_values.h"
#include "tests/support/pe_sections.h"
#include "tests/tools/in_place_simulation.h"
#include "tests/tools/synthetic_inputs.h"
#include "tools/mkimage/crc32_register.h"
#include "tools/mkimage/gzip_member.h"
#include "tools/mkimage/image_file.h"

namespace {

using namespace mkimage;

// Builds images inside the test process from a synthetic kernel, payload, part and setup, then
// checks the bytes at fixed offsets, the reported distance and memory, and the reason given for
// each refusal. The inputs form a chain, kernel to payload to part, so a test that changes the
// kernel must remake the later two itself unless it wants a mismatch. Each build parses the ELF
// bytes afresh, which lets tests edit them first. The fixture builds one default image per test,
// and the table of refusals applies one change to new inputs per entry.
constexpr const char version_text[] = "Korvu 0.1 (builder test)";

// The members are initialized in declaration order, and payload reads kernel, part reads payload,
// and setup reads setup_link, so their order must stay. Assigning a member later does not update
// those derived from it.
struct inputs {
    std::vector<u8> kernel = synthetic::sample_kernel();
    std::vector<u8> payload = make_gzip_member(kernel);
    synthetic::part part = synthetic::make_part(payload);
    synthetic::setup setup_link = synthetic::make_setup();
    // Loaded once, at construction and not in build(). A test that wants a bad setup changes this
    // object; a later change to setup_link.elf would have no effect.
    setup_area setup = load_setup(parse_elf32_i386("setup.elf", setup_link.elf), version_text);

    built_image build() const {
        // Parsing happens on every call, so build() sees the current bytes of kernel and part.
        const elf_file k = parse_elf64("kernel.elf", kernel);
        const elf_file p = parse_elf64("part.elf", part.elf);
        return build_image({k, p, "payload.gz", payload, setup});
    }
};

// Returns a copy of the record, so the offset needs no alignment; the optional header at 0x9a, for
// one, is not 4-byte aligned.
template <typename T>
T record_at(const std::vector<u8>& file, u64 offset) {
    return read_le<T>(file, offset);
}

// The member order matters here too: image is built from in, file refers into image, and header is
// read from file.
class ImageFile : public ::testing::Test {
protected:
    inputs in;
    built_image image = in.build();
    const std::vector<u8>& file = image.file;
    boot_protocol_header header = record_at<boot_protocol_header>(file, protocol_header_offset);
};

TEST_F(ImageFile, HeaderHoldsTheImageValuesAndTheSizes) {
    // Starts from the constant header and fills in the six fields that depend on the inputs.
    // Comparing the whole struct afterwards also catches a change in a field not set here.
    boot_protocol_header expected = header_image_values();
    // The size is stored in units of 16 bytes, which is why part_end has to be a multiple of 16.
    expected.protected_part_paragraphs = static_cast<u32>(in.part.part_end / 16);
    // The header stores the version text's position relative to 0x200. The setup test adds 0x200
    // again to find the text in the file.
    expected.version_string_offset = static_cast<u16>(in.setup_link.version_text - 0x200);
    expected.setup_heap_end = static_cast<u16>(in.setup_link.data_end);
    expected.payload_start = 0x3b4;
    expected.payload_bytes = static_cast<u32>(in.payload.size());
    expected.memory_needed = static_cast<u32>(image.report.memory_needed);
    EXPECT_EQ(std::memcmp(&header, &expected, sizeof header), 0);
    EXPECT_EQ(header.setup_sector_count, 27);
    // (27 + 1) * 512 is 14336, or 0x3800, the offset at which the protected-mode part begins. The
    // part's paragraphs must then account for the rest of the file.
    EXPECT_EQ((header.setup_sector_count + 1) * 512u + header.protected_part_paragraphs * 16u, file.size());
}

TEST_F(ImageFile, FirstSectorHasTheStubMessagePeHeaderAndMarker) {
    EXPECT_EQ(file[0], 'M');
    EXPECT_EQ(file[1], 'Z');
    // The boot sector stub's code after "MZ", up to 0x2f, then zero bytes up to the PE offset field.
    EXPECT_EQ(std::vector<u8>(file.begin() + 2, file.begin() + 0x2f), in.setup_link.stub_code);
    for (u32 i = 0x2f; i < 0x3c; ++i) EXPECT_EQ(file[i], 0) << i;
    // The PE header follows the message directly: 0x40 plus the message's 0x42 bytes, its
    // terminating zero included, is 0x82.
    EXPECT_EQ(record_at<u32>(file, 0x3c), 0x82u);
    const char message[] = "Use a boot loader.\r\n\nRemove disk and press any key to reboot...\r\n";
    EXPECT_EQ(std::memcmp(file.data() + 0x40, message, sizeof message), 0);
    EXPECT_EQ(sizeof message, 0x42u);
    EXPECT_EQ(std::memcmp(file.data() + 0x82, "PE\0\0", 4), 0);

    // The 4-byte PE signature at 0x82 puts the COFF header at 0x86, and that header's 20 bytes put
    // the optional header at 0x9a.
    const auto coff = record_at<coff_file_header>(file, 0x86);
    EXPECT_EQ(coff.machine, 0x8664);
    EXPECT_EQ(coff.number_of_sections, 4);
    EXPECT_EQ(coff.number_of_symbols, 1u);
    // 0xa0 is 160: the 112 fixed bytes of a PE32+ optional header and six data directories of 8
    // bytes, matching the count of 6 checked below.
    EXPECT_EQ(coff.size_of_optional_header, 0xa0);
    EXPECT_EQ(coff.characteristics, 0x0206);

    const auto opt = record_at<pe32plus_optional_header>(file, 0x9a);
    const u32 size = static_cast<u32>(file.size());
    const u32 memory = static_cast<u32>(image.report.memory_needed);
    EXPECT_EQ(opt.magic, 0x020b);
    EXPECT_EQ(opt.major_linker_version, 2);
    EXPECT_EQ(opt.minor_linker_version, 0x14);
    EXPECT_EQ(opt.size_of_code, size - 0x200);
    EXPECT_EQ(opt.size_of_initialized_data, 0u);
    // Memory that the file does not supply. It equals the virtual size of .bss in the section
    // table.
    EXPECT_EQ(opt.size_of_uninitialized_data, memory - size);
    // 0x210 bytes into the part, which starts at 0x3800.
    EXPECT_EQ(opt.address_of_entry_point, 0x3a10u);
    EXPECT_EQ(opt.base_of_code, 0x200u);
    EXPECT_EQ(opt.image_base, 0u);
    EXPECT_EQ(opt.section_alignment, 0x200000u);
    EXPECT_EQ(opt.file_alignment, 0x20u);
    EXPECT_EQ(opt.size_of_image, memory);
    EXPECT_EQ(opt.size_of_headers, 0x200u);
    EXPECT_EQ(opt.subsystem, 10);
    EXPECT_EQ(opt.number_of_rva_and_sizes, 6u);

    const auto sections = pe_sections::expected(size, memory);
    for (u32 i = 0; i < 4; ++i) {
        // The table starts where the optional header ends, 0x9a + 0xa0 = 0x13a. Four entries of 40
        // bytes take it to 0x1da, where the zero bytes checked below begin.
        const auto s = record_at<pe_section_header>(file, 0x13a + i * 40);
        const pe_sections::expected_section& e = sections[i];
        // A section name that fills all 8 bytes has no terminating zero, so the length has to be
        // bounded.
        EXPECT_EQ(std::string(s.name, strnlen(s.name, 8)), e.name);
        EXPECT_EQ(s.virtual_size, e.virtual_size) << e.name;
        EXPECT_EQ(s.virtual_address, e.address) << e.name;
        EXPECT_EQ(s.size_of_raw_data, e.raw_size) << e.name;
        EXPECT_EQ(s.pointer_to_raw_data, e.raw_pointer) << e.name;
        EXPECT_EQ(s.characteristics, e.flags) << e.name;
    }
    for (u32 i = 0x1da; i < 0x1ef; ++i) EXPECT_EQ(file[i], 0) << i;
    EXPECT_EQ(file[0x1ef], 0xff);
    EXPECT_EQ(file[0x1f0], 0xff);
    EXPECT_EQ(record_at<u16>(file, 0x1fe), 0xaa55);
}

TEST_F(ImageFile, SetupAreaHoldsTheSetupWithVersionAndSignature) {
    const synthetic::setup& u = in.setup_link;
    std::vector<u8> body = u.body;
    // The body begins at file offset 0x268, so file offsets are reduced by that much. sizeof
    // copies the terminating zero along with the text.
    std::memcpy(body.data() + (u.version_text - 0x268), version_text, sizeof version_text);
    EXPECT_EQ(std::vector<u8>(file.begin() + 0x268, file.begin() + 0x268 + static_cast<std::ptrdiff_t>(body.size())), body);
    EXPECT_STREQ(reinterpret_cast<const char*>(file.data() + header.version_string_offset + 0x200), version_text);
    const u32 signature = static_cast<u32>(u.end_signature);
    EXPECT_EQ(record_at<u32>(file, signature), 0x5a5aaa55u);
    // A fatal assertion stops at the first wrong byte; otherwise a shifted setup could report
    // thousands of failures.
    for (u32 i = signature + 4; i < 0x37e0; ++i) ASSERT_EQ(file[i], 0) << i;
    // A base relocation block of 10 bytes: an 8-byte header and one 2-byte entry. The entry is
    // zero, a type that relocates nothing, and is covered by the loop below. The page address
    // 0x37ea is the address just past the block, 0x37e0 + 10.
    EXPECT_EQ(record_at<u32>(file, 0x37e0), 0x37eau);
    EXPECT_EQ(record_at<u32>(file, 0x37e4), 10u);
    for (u32 i = 0x37e8; i < 0x3800; ++i) EXPECT_EQ(file[i], 0) << i;
}

TEST_F(ImageFile, PartFollowsWithThePatchedDistanceAndTheTrailer) {
    const synthetic::part& p = in.part;
    std::vector<u8> part(file.begin() + 0x3800, file.end());
    ASSERT_EQ(part.size(), p.part_end);
    EXPECT_EQ(record_at<u64>(part, p.move_distance_slot), image.report.distance.distance);
    // The trailer covers everything in the file before its own last 4 bytes, the patched distance
    // included, so the distance must be in place before the CRC is taken.
    EXPECT_EQ(record_at<u32>(part, p.image_crc), crc32_register(byte_view(file).first(file.size() - 4)));
    // Clearing the two patched fields must give back the part as it was loaded, which shows that
    // the builder changed no other byte. Both fields are checked before they are cleared.
    std::memset(part.data() + p.move_distance_slot, 0, 8);
    std::memset(part.data() + p.image_crc, 0, 4);
    EXPECT_EQ(part, p.loaded);
    // Running the register over the data and its trailer ends at zero, so a checker can test the
    // whole file without locating the trailer.
    EXPECT_EQ(crc32_register(file), 0u);
}

TEST_F(ImageFile, DistanceAndMemoryNeededMeetTheirConditions) {
    const image_report& r = image.report;
    EXPECT_GE(r.distance.in_place_margin, 0);
    EXPECT_GE(r.distance.code_margin, 0);
    EXPECT_EQ(r.memory_needed % 0x1000, 0u);
    // Memory must cover both the kernel's own end and the moved part with its page tables, which
    // take 0x6000 bytes, six pages of 4 KiB.
    EXPECT_GE(r.memory_needed, r.kernel.memory_end);
    EXPECT_GE(r.memory_needed, r.distance.distance + in.part.identity_page_tables + 0x6000);
}

// Adds nothing to the fixture; it gives the replay a suite name of its own, by which it can be
// selected.
class InPlaceReplayImage : public ImageFile {};

TEST_F(InPlaceReplayImage, BuiltImageInflatesAndLaysOutAtItsDistance) {
    const image_report& r = image.report;
    const std::vector<u8> part(file.begin() + 0x3800, file.end());
    // Replays the move and the inflation with the offsets and the distance that the builder
    // reported, and takes the original kernel as the expected result.
    const in_place::outcome o = in_place::simulate(part, r.payload_start, r.payload_bytes, r.distance.distance, in.kernel);
    EXPECT_TRUE(o.ok()) << o.failure;
}

// Layouts that ld makes: a segment moved up to 2 MiB, clear of its file bytes, which sets the distance
// (its copy must end by the end of the copy's payload), and a segment of .bss alone.
TEST(InPlaceReplayLayouts, SegmentsMovedUpOrWithoutFileBytesArriveAtTheDistance) {
    // The first layout moves the physical and the virtual address together. The second adds a
    // segment with a file size of 0 and 0x2000 bytes of memory.
    const std::function<void(test_elf::elf_description&)> layouts[] = {
        [](test_elf::elf_description& k) { k.program_headers[1].p_paddr = k.program_headers[1].p_vaddr = kernel_link_base + 0x200000; },
        [](test_elf::elf_description& k) { k.program_headers.push_back(test_elf::load_segment(0, kernel_link_base + 0x8000, 0, 0x2000)); },
    };
    for (const auto& layout : layouts) {
        inputs in;
        test_elf::elf_description k = synthetic::sample_kernel_description();
        layout(k);
        in.kernel = test_elf::build(k);
        // The payload must be remade before the part, which embeds it.
        in.payload = make_gzip_member(in.kernel);
        in.part = synthetic::make_part(in.payload);
        const built_image image = in.build();
        const image_report& r = image.report;
        EXPECT_GE(r.distance.code_margin, 0);
        EXPECT_LE(r.kernel.destination_end, r.distance.distance + in.part.payload_end);
        const std::vector<u8> part(image.file.begin() + 0x3800, image.file.end());
        const in_place::outcome o = in_place::simulate(part, r.payload_start, r.payload_bytes, r.distance.distance, in.kernel);
        EXPECT_TRUE(o.ok()) << o.failure;
    }
}

TEST_F(ImageFile, SameInputsGiveTheSameBytes) { EXPECT_EQ(in.build().file, file); }

TEST(ImageFileMemory, KernelBssBeyondTheMovedPartSetsMemoryNeeded) {
    inputs in;
    test_elf::elf_description k = synthetic::sample_kernel_description();
    // Large enough for the kernel's end, not the moved part, to decide the result. The odd byte
    // makes the rounding visible: 0x2004001 goes up to the next 4 KiB boundary, 0x2005000.
    k.program_headers[1].p_memsz = 0x2000001;
    in.kernel = test_elf::build(k);
    in.payload = make_gzip_member(in.kernel);
    in.part = synthetic::make_part(in.payload);
    const built_image image = in.build();
    EXPECT_EQ(image.report.memory_needed, 0x2005000u);  // 0x4000 + 0x2000001, rounded up
    const auto opt = record_at<pe32plus_optional_header>(image.file, 0x9a);
    EXPECT_EQ(opt.size_of_image, 0x2005000u);
    // Entry 3 of the section table is .bss, which must grow with the memory and take no room in
    // the file.
    EXPECT_EQ(record_at<pe_section_header>(image.file, 0x13a + 3 * 40).virtual_size, 0x2005000u - image.file.size());
}

// A kernel whose memory image ends exactly at 4 GiB gives the largest memory_needed, which still fits.
TEST(ImageFileMemory, KernelEndingAt4GiBGivesTheLargestMemoryNeeded) {
    inputs in;
    test_elf::elf_description k = synthetic::sample_kernel_description();
    // The segment starts at 0x1004000, so this size is 0xfeffc000 and the end is exactly
    // 0x100000000. Counted from 16 MiB that leaves 0xff000000, already a multiple of 4 KiB, which
    // fits the 32-bit field.
    k.program_headers[1].p_memsz = 0x100000000 - (kernel_link_base + 0x4000);
    in.kernel = test_elf::build(k);
    in.payload = make_gzip_member(in.kernel);
    in.part = synthetic::make_part(in.payload);
    EXPECT_EQ(in.build().report.memory_needed, 0xff000000u);
}

// One way to spoil good inputs: change edits them in place, expected is a piece of the message
// that must result, and name appears in the test's failure text.
struct refusal {
    const char* name;
    std::function<void(inputs&)> change;
    const char* expected;
};

// Builds a part with the default options except for what change sets. Since the parameter is a
// std::function, the table can pass lambdas that take auto&.
synthetic::part part_with(const std::vector<u8>& payload, std::function<void(synthetic::part_options&)> change) {
    synthetic::part_options o;
    change(o);
    return synthetic::make_part(payload, o);
}

const refusal refusals[] = {
    {"payload other than the section",
     [](inputs& in) { in.payload[in.payload.size() / 2] ^= 1; },
     "part.elf: the .payload section"},
    {"payload one byte shorter", [](inputs& in) { in.payload.pop_back(); }, "differs from payload.gz"},
    {"payload of another kernel",
     [](inputs& in) {
         // The other kernel goes into both payload and part, and in.kernel stays as it is. Payload
         // and section therefore agree, and the check against the kernel is the one that fails.
         test_elf::elf_description k = synthetic::sample_kernel_description();
         k.body[0x1100] ^= 1;
         in.payload = make_gzip_member(test_elf::build(k));
         in.part = synthetic::make_part(in.payload);
     },
     "payload.gz: does not inflate to the kernel kernel.elf"},
    {"kernel breaking a layout rule",
     [](inputs& in) {
         test_elf::elf_description k = synthetic::sample_kernel_description();
         k.entry += 1;
         in.kernel = test_elf::build(k);
     },
     "the kernel breaks the extractor's layout rules"},
    // The kernel's own rule refuses it before memory_needed is computed.
    {"kernel memory image beyond 4 GiB",
     [](inputs& in) {
         test_elf::elf_description k = synthetic::sample_kernel_description();
         // One byte more than the largest size accepted: 0x1004000 + 0xfeffc001 = 0x100000001.
         k.program_headers[1].p_memsz = 0xff000000 - 0x4000 + 1;
         in.kernel = test_elf::build(k);
         in.payload = make_gzip_member(in.kernel);
         in.part = synthetic::make_part(in.payload);
     },
     "segment 1 (p_paddr 0x1004000): p_paddr + p_memsz (0x100000001) lies above 4 GiB"},
    // A distance from 16 MiB beyond 2^63 once overflowed the signed layout arithmetic.
    {"kernel segment at an address with bit 63 set",
     [](inputs& in) {
         test_elf::elf_description k = synthetic::sample_kernel_description();
         k.program_headers.push_back(test_elf::load_segment(0x3008, 0x8000000001000008, 16, 16));
         in.kernel = test_elf::build(k);
         in.payload = make_gzip_member(in.kernel);
         in.part = synthetic::make_part(in.payload);
     },
     "segment 3 (p_paddr 0x8000000001000008): p_paddr + p_memsz (0x8000000001000018) lies above 4 GiB"},
    {"part_end not a multiple of 16",
     [](inputs& in) {
         // image_crc moves along with part_end and stays 4 bytes before it (-12 against -8), so
         // that the multiple of 16 is the rule broken.
         in.part = part_with(in.payload, [&](auto& o) { o.changed = {{"part_end", in.part.part_end - 8}, {"image_crc", in.part.part_end - 12}}; });
     },
     "is not a multiple of 16"},
    {"image_crc not the last 4 bytes",
     [](inputs& in) { in.part = part_with(in.payload, [&](auto& o) { o.changed = {{"image_crc", in.part.image_crc - 16}}; }); },
     "is not the last 4 bytes before part_end"},
    {"slot inside the payload",
     [](inputs& in) { in.part = part_with(in.payload, [](auto& o) { o.changed = {{"image_move_distance", 0x3b8}}; }); },
     "is not an 8-byte slot"},
    {"page tables not after the data area",
     [](inputs& in) {
         // The moved address is still a 4 KiB boundary, but one page later than the first after
         // the data area.
         in.part = part_with(in.payload, [&](auto& o) { o.changed = {{"identity_page_tables", in.part.identity_page_tables + 0x1000}}; });
     },
     "is not the first 4 KiB boundary at or after stub_data_end"},
    {"data area too small for heap and stack",
     [](inputs& in) {
         in.part = part_with(in.payload, [&](auto& o) { o.changed = {{"stub_data_end", in.part.stub_data_area + 0xbff8}}; });
     },
     "cannot hold the heap and the stack"},
    {"setup signature missing",
     [](inputs& in) { in.setup.bytes[in.setup.end_signature_offset - 0x268] ^= 1; },
     "setup_end_signature is not at"},
    {"setup reaching into the .reloc block",
     [](inputs& in) { in.setup.bytes.resize(0x37e0 - 0x268 + 4); },
     "do not fit between 0x268 and the .reloc block at 0x37e0"},
    {"boot sector stub too long",
     [](inputs& in) { in.setup.stub_code.resize(0x2e); },
     "the boot sector stub's code (46 bytes) does not fit between 0x2 and 0x2f"},
};

TEST(ImageFileRefusals, EachBadInputIsRefusedWithItsReason) {
    for (const refusal& r : refusals) {
        try {
            // New inputs for every entry keep one change from leaking into the next.
            inputs in;
            r.change(in);
            in.build();
            // Records the failure and carries on, so one accepted input does not hide the results
            // of the later entries.
            ADD_FAILURE() << r.name << ": accepted";
        } catch (const build_error& e) {
            EXPECT_NE(std::string(e.what()).find(r.expected), std::string::npos) << r.name << ": " << e.what();
        }
    }
}

TEST(ImageFileRefusals, EachMissingSymbolIsNamed) {
    for (const char* name : {"payload_start", "payload_end", "image_move_distance", "stub_data_area", "stub_data_end",
                             "identity_page_tables", "image_crc", "part_end"}) {
        inputs in;
        in.part = part_with(in.payload, [&](auto& o) { o.omitted = {name}; });
        try {
            in.build();
            ADD_FAILURE() << name << ": accepted";
        } catch (const build_error& e) {
            // Compares the whole message, so exactly the omitted symbol must be named.
            EXPECT_EQ(std::string(e.what()), std::string("part.elf: the symbol ") + name + " is missing");
        }
    }
}

TEST(ImageFileRefusals, DataRightAfterThePayloadIsRefused) {
    inputs in;
    // Put the payload's end 5 bytes past a 16-byte boundary, then place a byte in the padding.
    synthetic::part_options o;
    // 0x3b0 is a multiple of 16, so the added amount alone sets the remainder of the payload's
    // end. For a size with remainder 9 it is (21 - 9) % 16 = 12, and 12 + 9 = 21 leaves 5. The 16
    // in front keeps the unsigned subtraction from going below zero.
    o.payload_start = 0x3b0 + (16 + 5 - in.payload.size() % 16) % 16;
    in.part = synthetic::make_part(in.payload, o);
    ASSERT_EQ(in.part.payload_end % 16, 5u);
    // The gap is 11 bytes long, from remainder 5 to the next boundary, so 3 bytes past the end
    // lies inside it. part_file_offset turns an offset in the part into one in the ELF file.
    in.part.elf[synthetic::part_file_offset + in.part.payload_end + 3] = 0xc3;
    try {
        in.build();
        ADD_FAILURE() << "accepted";
    } catch (const build_error& e) {
        EXPECT_NE(std::string(e.what()).find("payload_end and the next 16-byte boundary are not zero"), std::string::npos)
            << e.what();
    }
}

}  // namespace
