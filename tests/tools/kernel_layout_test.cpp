// The builder's checks of the kernel ELF: basic format and the extractor's layout rules.
#include <gtest/gtest.h>

#include <functional>

#include "tests/tools/synthetic_inputs.h"
#include "tools/mkimage/kernel_layout.h"

namespace {

using namespace mkimage;

// The messages for a kernel: a format refusal, or every layout violation.
std::vector<std::string> problems_of(const std::vector<u8>& bytes) {
    // parse_elf64 throws build_error at a format refusal, so the layout rules are judged only for
    // a file that parsed. A refusal becomes a list of one message, which lets the tests treat both
    // kinds alike.
    try {
        return kernel_layout_violations(parse_elf64("k.elf", bytes));
    } catch (const build_error& e) {
        return {e.what()};
    }
}

// Ends each message with a newline and gives an empty string for no messages. Comparing the result
// with "" therefore checks that nothing was refused and prints every message when something was.
std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

TEST(KernelLayout, SampleKernelKeepsEveryRule) {
    const elf_file kernel = parse_elf64("k.elf", synthetic::sample_kernel());
    EXPECT_EQ(joined(kernel_layout_violations(kernel)), "");
    const kernel_extent extent = check_kernel(kernel);
    // Both ends count from kernel_link_base, not from address 0. The memory end includes the
    // zero-filled tail of a segment, the destination end only the bytes copied from the file.
    EXPECT_EQ(extent.memory_end, 0x7000u);       // segment 1: 0x4000 + memsz 0x3000
    EXPECT_EQ(extent.destination_end, 0x5000u);  // segment 1: 0x4000 + filesz 0x1000
}

// One way to break the sample kernel: change edits a fresh description, and expected holds pieces
// of text that must turn up in the joined messages.
struct bad_kernel {
    const char* name;
    std::function<void(test_elf::elf_description&)> change;
    std::vector<std::string> expected;  // all in one message
};

// Segment numbers in the expected texts are indexes into the program-header table after the
// change: push_back on the sample's three headers makes segment 3, an insert at the front
// renumbers those behind it. Destinations are p_paddr - kernel_link_base and sources are file
// offsets, both on one scale because the file is inflated to where the segments go.
const bad_kernel bad_kernels[] = {
    {"paddr below 16 MiB",
     [](test_elf::elf_description& s) { s.program_headers[1].p_paddr = 0xfff000; },
     {"segment 1 (p_paddr 0xfff000)", "below kernel_link_base 0x1000000"}},
    {"destination above its source",
     [](test_elf::elf_description& s) { s.program_headers[1].p_paddr = kernel_link_base + 0x5800; },
     {"segment 1 (p_paddr 0x1005800)", "destination [0x5800, 0x6800) lies above its source [0x5000, 0x6000) and overlaps it"}},
    {"empty segment below 16 MiB, as ld makes for a PHDRS entry without sections",
     [](test_elf::elf_description& s) { s.program_headers.push_back(test_elf::load_segment(0xb0, 0, 0, 0)); },
     {"segment 3 (p_paddr 0x0): p_paddr is below kernel_link_base 0x1000000 (an empty load segment"}},
    {"destination over a later segment's source",
     [](test_elf::elf_description& s) {
         // Segment 1 moves to [0x2000, 0x3000), where segment 2's source still lies.
         s.program_headers[0].p_filesz = s.program_headers[0].p_memsz = 0x1000;
         // Segment 0 was cut to [0, 0x1000) to make room, so no memory ranges overlap and the case
         // rests on the copy order: copying segment 1 would overwrite [0x2800, 0x3000) before
         // segment 2 is read from there.
         s.program_headers[1].p_paddr = kernel_link_base + 0x2000;
         // Index 2 puts the new segment behind segment 1 in the table, hence later in the copy
         // order. Its own destination [0x1000, 0x2000) fills the gap between the other two.
         s.program_headers.insert(s.program_headers.begin() + 2,
                                  test_elf::load_segment(0x2800, kernel_link_base + 0x1000, 0x1000, 0x1000));
     },
     {"segment 1 (p_paddr 0x1002000)", "overlaps the source [0x2800, 0x3800) of the later segment 2 (p_paddr 0x1001000)"}},
    {"memory ranges overlapping",
     [](test_elf::elf_description& s) { s.program_headers[1].p_paddr = kernel_link_base + 0x2000; },
     {"segment 1 (p_paddr 0x1002000)", "overlaps that of segment 0 (p_paddr 0x1000000)"}},
    {"no segment at 16 MiB",
     [](test_elf::elf_description& s) {
         // The entry moves along with both addresses of the segment, so it still is the segment's
         // first byte and what is broken is the missing segment at 16 MiB.
         s.program_headers[0].p_paddr = s.program_headers[0].p_vaddr = kernel_link_base + 0x1000;
         s.entry = kernel_link_base + 0x1000;
     },
     {"no load segment is linked at kernel_link_base 0x1000000"}},
    {"entry not at the first byte",
     [](test_elf::elf_description& s) { s.entry = kernel_link_base + 0x10; },
     {"e_entry 0x1000010 is not the first byte of segment 0 (p_paddr 0x1000000)"}},
    {"entry segment without file bytes",
     [](test_elf::elf_description& s) { s.program_headers[0].p_filesz = 0; },
     {"segment 0 (p_paddr 0x1000000)", "has no file bytes"}},
    {"32-bit ELF file",
     [](test_elf::elf_description& s) { s.elf_class = ELFCLASS32; },
     {"k.elf: a 32-bit ELF file (class 1), where a 64-bit ELF64 file is needed"}},
    {"unknown ELF class",
     [](test_elf::elf_description& s) { s.elf_class = 7; },
     {"k.elf: an ELF file (class 7), where a 64-bit ELF64 file is needed"}},
    {"big-endian", [](test_elf::elf_description& s) { s.data_encoding = ELFDATA2MSB; }, {"not a little-endian ELF file"}},
    {"another machine", [](test_elf::elf_description& s) { s.machine = EM_AARCH64; }, {"not an x86-64 ELF file"}},
    {"position-independent link",
     [](test_elf::elf_description& s) { s.type = ET_DYN; },
     {"k.elf: linked position-independent (e_type 3, ET_DYN, as -pie links it): link a plain executable",
      "gcc -no-pie", "compile it with -fPIE"}},
    {"object file", [](test_elf::elf_description& s) { s.type = ET_REL; }, {"k.elf: an object file (e_type 1, ET_REL)"}},
    {"core file", [](test_elf::elf_description& s) { s.type = ET_CORE; }, {"k.elf: not an executable (e_type 4;"}},
    // The layout arithmetic works on distances from 16 MiB: an address with bit 63 set must not reach it.
    {"segment at an address with bit 63 set",
     [](test_elf::elf_description& s) {
         // The end, 0x8000000001000018, is 0x8000000000000018 above 16 MiB, which would be
         // negative as a signed 64-bit number.
         s.program_headers.push_back(test_elf::load_segment(0x3008, 0x8000000001000008, 16, 16));
     },
     {"segment 3 (p_paddr 0x8000000001000008): p_paddr + p_memsz (0x8000000001000018) lies above 4 GiB 0x100000000"}},
    {"segment ending one byte above 4 GiB",
     [](test_elf::elf_description& s) { s.program_headers[1].p_memsz = 0x100000000 - (kernel_link_base + 0x4000) + 1; },
     {"segment 1 (p_paddr 0x1004000): p_paddr + p_memsz (0x100000001) lies above 4 GiB"}},
    {"segment whose end wraps around",
     [](test_elf::elf_description& s) { s.program_headers[1].p_memsz = ~u64{0} - 0x1000; },
     {"segment 1 (p_paddr 0x1004000): p_paddr + p_memsz (wraps around) lies above 4 GiB"}},
    {"segment of the ELF headers below 16 MiB, as FILEHDR in PHDRS or a -pie link makes it",
     [](test_elf::elf_description& s) {
         // File offset 0 with 0x200 bytes takes in the ELF header at the start of the file.
         // Inserted in front, this becomes segment 0.
         s.program_headers.insert(s.program_headers.begin(), test_elf::load_segment(0, kernel_link_base - 0x1000, 0x200, 0x200));
     },
     {"segment 0 (p_paddr 0xfff000): p_paddr is below kernel_link_base 0x1000000 (it holds the ELF headers"}},
    {"segment beyond the file",
     [](test_elf::elf_description& s) { s.program_headers[1].p_filesz = s.program_headers[1].p_memsz = 0x100000; },
     {"segment 1 (p_paddr 0x1004000)", "outside the file"}},
    {"filesz above memsz",
     [](test_elf::elf_description& s) { s.program_headers[1].p_memsz = 0x800; },
     {"segment 1 (p_paddr 0x1004000)", "p_filesz is larger than p_memsz"}},
    {"more program headers than the heap holds",
     [](test_elf::elf_description& s) {
         // All zero means type PT_NULL, so the added entries are no load segments and count only
         // towards the table's size: 586 * 56 = 32816 bytes, above 0x8000 = 32768.
         Elf64_Phdr null_header{};
         s.program_headers.resize(586, null_header);
     },
     {"586 program headers do not fit the extractor's 0x8000-byte heap"}},
};

// Each case starts from a new sample description, so changes don't add up. Messages beyond the
// expected ones don't fail a case, since one change may break several rules.
TEST(KernelLayout, RefusesEachBrokenRuleNamingSegmentAndRule) {
    for (const bad_kernel& c : bad_kernels) {
        test_elf::elf_description s = synthetic::sample_kernel_description();
        c.change(s);
        const std::string all = joined(problems_of(test_elf::build(s)));
        for (const std::string& e : c.expected) EXPECT_NE(all.find(e), std::string::npos) << c.name << ":\n" << all;
    }
}

// Layouts that ld makes, each kept by the extractor's forward copies.
struct good_kernel {
    const char* name;
    std::function<void(test_elf::elf_description&)> change;
    // Highest p_paddr + p_memsz, less kernel_link_base: .bss at 0x8000 with 0x2000 bytes gives
    // 0xa000.
    u64 memory_end;
    // Highest end of copied file bytes, less kernel_link_base. A segment of .bss alone copies
    // nothing, so it stays at segment 1's 0x5000.
    u64 destination_end;
};

const good_kernel good_kernels[] = {
    // PHDRS { text PT_LOAD; data PT_LOAD; } with only .bss in :data: no file bytes, offset 0.
    {"segment of .bss alone",
     [](test_elf::elf_description& s) { s.program_headers.push_back(test_elf::load_segment(0, kernel_link_base + 0x8000, 0, 0x2000)); },
     0xa000, 0x5000},
    {"segment of .bss alone, offset beyond the file",
     [](test_elf::elf_description& s) {
         // With p_filesz 0 nothing is read from the file, so an offset beyond its end must not be
         // refused.
         s.program_headers.push_back(test_elf::load_segment(0x100000, kernel_link_base + 0x8000, 0, 0x2000));
     },
     0xa000, 0x5000},
    // . = ALIGN(0x200000) before .data: the segment moves up, clear of its own file bytes.
    {"segment moving up clear of its source",
     [](test_elf::elf_description& s) { s.program_headers[1].p_paddr = s.program_headers[1].p_vaddr = kernel_link_base + 0x200000; },
     0x203000, 0x201000},
};

TEST(KernelLayout, AcceptsWhatTheExtractorLaysOutIntact) {
    for (const good_kernel& c : good_kernels) {
        test_elf::elf_description s = synthetic::sample_kernel_description();
        c.change(s);
        const std::vector<u8> bytes = test_elf::build(s);
        EXPECT_EQ(joined(problems_of(bytes)), "") << c.name;
        // check_kernel throws on a violation, which would end the test here. The check before it
        // has by then printed the messages and the case's name.
        const kernel_extent extent = check_kernel(parse_elf64("k.elf", bytes));
        EXPECT_EQ(extent.memory_end, c.memory_end) << c.name;
        EXPECT_EQ(extent.destination_end, c.destination_end) << c.name;
    }
}

// A -pie link is named once, with what to change, and its segments (laid out for address 0) are not
// judged: their refusals would only repeat what relinking changes.
TEST(KernelLayout, PositionIndependentLinkGetsOneMessage) {
    test_elf::elf_description s = synthetic::sample_kernel_description();
    s.type = ET_DYN;
    // Judged by the layout rules, this segment at address 0 would add a refusal for lying below 16
    // MiB, and the count of one below would fail.
    s.program_headers.insert(s.program_headers.begin(), test_elf::load_segment(0, 0, 0x200, 0x200));
    s.entry = 0x1000;
    const std::vector<std::string> problems = problems_of(test_elf::build(s));
    // ASSERT rather than EXPECT, because problems[0] must exist for the next check.
    ASSERT_EQ(problems.size(), 1u) << joined(problems);
    EXPECT_NE(problems[0].find("linked position-independent"), std::string::npos) << problems[0];
}

// The kernel's memory image may reach exactly 4 GiB: memory_needed is then the largest there is.
TEST(KernelLayout, SegmentMayEndAt4GiB) {
    test_elf::elf_description s = synthetic::sample_kernel_description();
    // 0x100000000 - 0x1004000 = 0xfeffc000 bytes, ending exactly at 4 GiB. One byte more is the
    // refused case in bad_kernels.
    s.program_headers[1].p_memsz = 0x100000000 - (kernel_link_base + 0x4000);
    const std::vector<u8> bytes = test_elf::build(s);
    EXPECT_EQ(joined(problems_of(bytes)), "");
    EXPECT_EQ(check_kernel(parse_elf64("k.elf", bytes)).memory_end, 0x100000000 - kernel_link_base);
}

TEST(KernelLayout, HeapHoldsUpTo585ProgramHeaders) {
    test_elf::elf_description s = synthetic::sample_kernel_description();
    Elf64_Phdr null_header{};
    // 585 * 56 = 32760 bytes, 8 short of the heap's 0x8000. The sample's own headers stay in
    // front, and null entries fill the rest.
    s.program_headers.resize(585, null_header);
    // Room for the sources moved below: segment 1's go from [0x5000, 0x6000) to [0xd000, 0xe000).
    s.body.resize(0x10000);
    for (auto& p : s.program_headers) {
        if (p.p_type == PT_LOAD) p.p_offset += 0x8000;  // keep the sources clear of the table
    }
    EXPECT_EQ(joined(problems_of(test_elf::build(s))), "");
}

TEST(KernelLayout, EntryMayBeTheSegmentsVirtualAddress) {
    test_elf::elf_description s = synthetic::sample_kernel_description();
    // p_paddr stays at 16 MiB, so the layout is unchanged. Only the entry has to be matched by
    // virtual address, as for a kernel linked to run in the upper half.
    s.program_headers[0].p_vaddr = 0xffffffff81000000;
    s.entry = 0xffffffff81000000;
    EXPECT_EQ(joined(problems_of(test_elf::build(s))), "");
}

TEST(KernelLayout, ReportsEveryViolationAndCheckKernelThrowsThemAll) {
    test_elf::elf_description s = synthetic::sample_kernel_description();
    s.program_headers[1].p_paddr = 0xfff000;
    s.entry = kernel_link_base + 4;
    const elf_file kernel = parse_elf64("k.elf", test_elf::build(s));
    // One message for the low segment and one for the entry. Segment 1 now spans [0xfff000,
    // 0x1002000) and runs into segment 0, but a segment below 16 MiB gets no overlap message on
    // top.
    EXPECT_EQ(kernel_layout_violations(kernel).size(), 2u);
    try {
        check_kernel(kernel);
        // Reached only if check_kernel returns. Without it the test would pass when nothing is
        // thrown.
        FAIL() << "check_kernel accepted a broken kernel";
    } catch (const build_error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("below kernel_link_base"), std::string::npos) << message;
        EXPECT_NE(message.find("e_entry 0x1000004"), std::string::npos) << message;
    }
}

TEST(ElfReading, RefusesTruncatedAndForeignFiles) {
    const std::vector<u8> kernel = synthetic::sample_kernel();
    // 0x50 bytes hold the whole 64-byte ELF header and 16 bytes of the first program header, so
    // the header checks pass and the table's bounds are what fails.
    std::vector<u8> truncated(kernel.begin(), kernel.begin() + 0x50);  // ends inside the program headers
    EXPECT_NE(joined(problems_of(truncated)).find("program-header table lies outside the file"), std::string::npos);
    // These short inputs fix the order of the checks: the magic is judged before the length, and
    // the length is complained of only once the class byte says 64-bit.
    EXPECT_NE(joined(problems_of({'M', 'Z', 0, 0})).find("not an ELF file"), std::string::npos);
    EXPECT_NE(joined(problems_of({0x7f, 'E', 'L', 'F', 2})).find("shorter than an ELF64 header"), std::string::npos);
    // Compared whole, so this is the only message. The newline comes from joined.
    EXPECT_EQ(joined(problems_of({})), "k.elf: the file is empty (0 bytes), not an ELF file\n");
    // A 32-bit file is named so even when it is shorter than a 64-bit header.
    EXPECT_NE(joined(problems_of({0x7f, 'E', 'L', 'F', 1, 1, 1})).find("a 32-bit ELF file (class 1)"), std::string::npos);
}

TEST(ElfReading, ReadsTheSymbolTable) {
    const elf_file kernel = parse_elf64("k.elf", synthetic::sample_kernel());
    EXPECT_EQ(find_symbol(kernel, "kernel_start"), kernel_link_base);
    // An unknown name gives an empty optional, not a build_error.
    EXPECT_EQ(find_symbol(kernel, "missing"), std::nullopt);
}

}  // namespace
