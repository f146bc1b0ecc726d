// Kernel extraction: the ELF step's segment layout and its refusals, and decompress_kernel end to end on a
// gzip'd ELF at low fixed addresses (block clean-up, consoles, address checks, progress messages).
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "extractor/decompress_kernel.h"
#include "extractor/elf_segments.h"
#include "extractor/globals.h"
#include "image/image_layout.h"
#include "tests/fakes/fake_platform.h"
#include "tests/support/payload_builder.h"
#include "tests/support/test_elf.h"
#include "tests/unit/extractor/extractor_test_support.h"

namespace {

using namespace extractor_test;
using test_payload::gzip_member;

constexpr u64 page = 0x1000;
constexpr u64 heap_bytes = 0x8000;
constexpr u8 buffer_fill = 0x3c;
constexpr const char* layout_refused = "Kernel ELF segments overlap or leave the output buffer";

// Anonymous memory at an address the test chooses (or anywhere, for address 0), released at the end.
class mapping {
public:
    mapping(u64 address, u64 bytes) : bytes_(bytes) {
        const int fixed = address ? MAP_FIXED_NOREPLACE : 0;
        void* p = mmap(reinterpret_cast<void*>(address), bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | fixed, -1, 0);
        if (p == MAP_FAILED || (address && p != reinterpret_cast<void*>(address))) {
            ADD_FAILURE() << "cannot map 0x" << std::hex << address;
            if (p != MAP_FAILED) munmap(p, bytes);
            p = nullptr;
        }
        base_ = static_cast<u8*>(p);
    }
    ~mapping() {
        if (base_) munmap(base_, bytes_);
    }
    mapping(const mapping&) = delete;
    mapping& operator=(const mapping&) = delete;

    u8* data() const { return base_; }
    u64 address() const { return reinterpret_cast<u64>(base_); }
    bool ok() const { return base_ != nullptr; }

private:
    u64 bytes_;
    u8* base_;
};

struct segment {
    u32 type;
    u64 offset;
    u64 paddr;  // from kernel_link_base; see at()
    u64 filesz;
    u64 memsz;
};

// A physical address kernel_link_base + offset.
constexpr u64 at(u64 offset) { return kernel_link_base + offset; }

// An ELF64 executable of file_size pseudo-random bytes with the given program headers at offset 64.
std::vector<u8> elf_file(const std::vector<segment>& segments, u64 file_size, u8 elf_class = ELFCLASS64,
                         u16 machine = EM_X86_64) {
    test_elf::elf_description elf;
    elf.elf_class = elf_class;
    elf.machine = machine;
    elf.entry = kernel_link_base;
    elf.body.resize(file_size);
    u32 state = u32(file_size * 2654435761u);
    for (auto& b : elf.body) b = u8((state = state * 1664525 + 1013904223) >> 24);
    for (const segment& s : segments) {
        Elf64_Phdr p{};
        p.p_type = s.type;
        p.p_flags = PF_R;
        p.p_offset = s.offset;
        p.p_vaddr = 0xffffffff80000000 + s.paddr;
        p.p_paddr = s.paddr;
        p.p_filesz = s.filesz;
        p.p_memsz = s.memsz;
        p.p_align = 0x1000;
        elf.program_headers.push_back(p);
    }
    return test_elf::build(elf);
}

// What a correct layout leaves in a buffer that held the file followed by fill bytes: every load
// segment's file bytes, taken from the unmoved file, at its destination; everything else as it was.
std::vector<u8> laid_out(const std::vector<u8>& file, const std::vector<segment>& segments, u64 buffer_size) {
    std::vector<u8> original(file);
    original.resize(buffer_size, buffer_fill);
    std::vector<u8> image(original);
    for (const auto& s : segments)
        if (s.type == PT_LOAD)
            std::memcpy(image.data() + (s.paddr - kernel_link_base), original.data() + s.offset, s.filesz);
    return image;
}

// Like the image's payload: four load segments ascending in offset and address, each moved down onto
// a range overlapping its own source (the first covers the headers), a bss-only tail and a note.
const std::vector<segment> kernel_segments = {
    {PT_LOAD, 0x3000, at(0), 0x5003, 0x5003},
    {PT_LOAD, 0x9000, at(0x8000), 0x2001, 0x2001},
    {PT_NOTE, 0xb100, 0, 0x40, 0x40},
    {PT_LOAD, 0xc000, at(0xa800), 0x1800, 0x2800},
    {PT_LOAD, 0xe000, at(0xd000), 0, 0x1000},
};
constexpr u64 kernel_file_size = 0xf000;

// The ELF step on its own, over a buffer anywhere in memory and a heap that starts on a 4-byte boundary.
class LoadElfSegments : public ExtractorWithBlock {
protected:
    static constexpr u64 buffer_size = 0x40000;

    void reset() override {
        ExtractorWithBlock::reset();
        serial_base_port = com1;
        extractor_state::use_heap(heap.address() + 4, heap_bytes);
    }

    // The file as inflated to the buffer's start, fill bytes behind it.
    void place(const std::vector<u8>& file) {
        std::memset(buffer.data(), buffer_fill, buffer_size);
        std::memcpy(buffer.data(), file.data(), file.size());
        inflated_bytes = file.size();
    }
    std::vector<u8> contents() const { return {buffer.data(), buffer.data() + buffer_size}; }
    void run() { load_elf_segments(buffer.address(), inflated_bytes, buffer.address() + buffer_size); }

    // Lays out a file with these segments; false (and a failure) when the ELF step halted.
    bool lay_out(const std::vector<segment>& segments, u64 file_size) {
        place(elf_file(segments, file_size));
        try {
            run();
        } catch (const halted&) {
            ADD_FAILURE() << "halted: " << serial();
            return false;
        }
        return true;
    }

    mapping buffer{0, buffer_size};
    mapping heap{0, heap_bytes + page};
    u64 inflated_bytes = 0;
};

TEST_F(LoadElfSegments, EveryLoadSegmentArrivesIntactAtItsPlace) {
    const std::vector<u8> file = elf_file(kernel_segments, kernel_file_size);
    ASSERT_TRUE(lay_out(kernel_segments, kernel_file_size));
    EXPECT_EQ(contents(), laid_out(file, kernel_segments, buffer_size));
    EXPECT_EQ(serial(), "Parsing ELF... ");
    EXPECT_EQ(stub_heap_live, 0);
    EXPECT_EQ(stub_heap_next, stub_heap_start) << "phdrs released, the heap is empty";
}

TEST_F(LoadElfSegments, ASegmentMovedOntoItsOwnSourceFromBelowArrivesIntact) {
    // 0x2ff3 bytes moved 0x1000 down: most of the destination overlaps the source, and the odd length
    // exercises the tail of the copy.
    const std::vector<segment> segments = {{PT_LOAD, 0x1000, at(0), 0x2ff3, 0x8000}};
    const std::vector<u8> file = elf_file(segments, 0x5000);
    ASSERT_TRUE(lay_out(segments, 0x5000));
    const std::vector<u8> after = contents();
    EXPECT_EQ(std::memcmp(after.data(), file.data() + 0x1000, 0x2ff3), 0);
    EXPECT_EQ(std::memcmp(after.data() + 0x2ff3, file.data() + 0x2ff3, 0x5000 - 0x2ff3), 0)
        << "beyond p_filesz the buffer keeps what it held";
}

TEST_F(LoadElfSegments, OnlyLoadSegmentsWithFileBytesMoveAnything) {
    const std::vector<segment> segments = {
        {PT_NOTE, 0x1000, at(0), 0x100, 0x100},
        {PT_NULL, 0x1000, at(0x100), 0x100, 0x100},
        {PT_DYNAMIC, 0x1000, at(0x200), 0x100, 0x100},
        {PT_LOAD, 0x1000, at(0x300), 0, 0x100},
        {PT_NOTE, 0x1000, 0, 0x100, 0x100},  // p_paddr of other types is never looked at
    };
    place(elf_file(segments, 0x2000));
    const std::vector<u8> before = contents();
    run();
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(serial(), "Parsing ELF... ");
}

TEST_F(LoadElfSegments, NoProgramHeadersMovesNothing) {
    place(elf_file({}, 0x1000));
    const std::vector<u8> before = contents();
    run();
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(serial(), "Parsing ELF... ");
    EXPECT_EQ(stub_heap_live, 0);
}

TEST_F(LoadElfSegments, TheClassAndMachineAreNotLookedAt) {
    const std::vector<segment> segments = {{PT_LOAD, 0x2000, at(0x800), 0x1234, 0x1234}};
    const std::vector<u8> file = elf_file(segments, 0x4000, ELFCLASS32, EM_386);
    place(file);
    run();
    EXPECT_EQ(contents(), laid_out(file, segments, buffer_size));
}

TEST_F(LoadElfSegments, WithoutTheElfMagicItHaltsBeforeParsing) {
    for (size_t byte = 0; byte < 4; ++byte) {
        reset();
        std::vector<u8> file = elf_file(kernel_segments, kernel_file_size);
        file[byte] ^= 0x20;
        place(file);
        EXPECT_THROW(run(), halted);
        EXPECT_EQ(serial(), halt_frame("Kernel is not a valid ELF file")) << "magic byte " << byte;
    }
}

TEST_F(LoadElfSegments, The32KiBHeapHolds585ProgramHeadersNot586) {
    struct table_case {
        u16 count;
        bool fits;
    } cases[] = {{585, true}, {586, false}};
    for (const auto& c : cases) {
        reset();
        ASSERT_EQ(stub_heap_start % 4, 0u);
        const std::vector<segment> notes(c.count, segment{PT_NOTE, 0, 0, 0, 0});
        place(elf_file(notes, 0x10000));
        if (c.fits) {
            run();
            EXPECT_EQ(serial(), "Parsing ELF... ");
        } else {
            EXPECT_THROW(run(), halted);
            EXPECT_EQ(serial(), "Parsing ELF... " + halt_frame("Failed to allocate space for phdrs"));
        }
    }
}

// The program-header table is read only from the inflated bytes: a table that leaves them is refused before
// it is read, as a layout that leaves the buffer.
TEST_F(LoadElfSegments, AProgramHeaderTableOutsideTheInflatedBytesIsRefusedBeforeItIsRead) {
    constexpr u64 table_bytes = 5 * sizeof(Elf64_Phdr);
    const u64 end_of_file = kernel_file_size;
    struct table_case {
        const char* what;
        u64 phoff;
        u16 phnum;
        bool refused;
    } cases[] = {
        {"4 GiB away", u64(1) << 32, 5, true},
        {"right behind the inflated bytes, inside the buffer", end_of_file, 5, true},
        {"its last byte behind the inflated bytes", end_of_file - table_bytes + 1, 5, true},
        {"offset plus size wrapping around", ~u64(0) - 8, 5, true},
        {"ending exactly at the end of the inflated bytes", end_of_file - table_bytes, 5, false},
        {"an empty table anywhere reads nothing", u64(1) << 32, 0, false},
    };
    for (const auto& c : cases) {
        reset();
        std::vector<u8> file = elf_file(kernel_segments, kernel_file_size);
        // A copy of the table at the end of the file, in bytes that no segment copies from.
        std::memcpy(file.data() + end_of_file - table_bytes, file.data() + sizeof(Elf64_Ehdr), table_bytes);
        test_elf::put(file, offsetof(Elf64_Ehdr, e_phoff), c.phoff);
        test_elf::put(file, offsetof(Elf64_Ehdr, e_phnum), c.phnum);
        place(file);
        const std::vector<u8> before = contents();
        if (c.refused) {
            EXPECT_THROW(run(), halted) << c.what;
            EXPECT_EQ(serial(), "Parsing ELF... " + halt_frame(layout_refused)) << c.what;
            EXPECT_TRUE(contents() == before) << c.what << ": nothing may move";
        } else {
            run();
            EXPECT_EQ(serial(), "Parsing ELF... ") << c.what;
            const std::vector<segment> laid = c.phnum ? kernel_segments : std::vector<segment>{};
            EXPECT_TRUE(contents() == laid_out(file, laid, buffer_size)) << c.what;
        }
        EXPECT_EQ(stub_heap_live, c.refused ? 1 : 0) << c.what;
    }
}

// Layouts that the forward copies cannot lay out intact inside the buffer are refused before anything moves.
TEST_F(LoadElfSegments, LayoutsThatWouldCorruptMemoryAreRefusedBeforeAnyCopy) {
    const segment fine = {PT_LOAD, 0x1000, at(0), 0x800, 0x800};
    struct refused_case {
        const char* what;
        std::vector<segment> segments;
    } cases[] = {
        {"p_paddr below kernel_link_base", {fine, {PT_LOAD, 0x2000, at(0) - 0x1000, 0x10, 0x10}}},
        {"p_paddr below kernel_link_base, no file bytes", {fine, {PT_LOAD, 0x2000, at(0) - 1, 0, 0x10}}},
        {"destination above its overlapping source", {fine, {PT_LOAD, 0x2000, at(0x2800), 0x1000, 0x1000}}},
        {"destination over a later segment's source",
         {{PT_LOAD, 0x4000, at(0x2000), 0x1000, 0x1000}, {PT_LOAD, 0x2800, at(0x800), 0x1000, 0x1000}}},
        {"destination ending beyond the buffer", {fine, {PT_LOAD, 0x2000, at(buffer_size - 0x10), 0x11, 0x11}}},
        {"destination starting beyond the buffer", {fine, {PT_LOAD, 0x2000, at(buffer_size + 0x1000), 1, 1}}},
        {"source ending beyond the buffer", {fine, {PT_LOAD, buffer_size - 8, at(0x8000), 9, 9}}},
        {"destination wrapping around", {fine, {PT_LOAD, 0x2000, ~u64(0) - 4, 0x10, 0x10}}},
        {"length wrapping around", {fine, {PT_LOAD, 0x2000, at(0), ~u64(0) - 0x10, 0}}},
    };
    for (const auto& c : cases) {
        reset();
        place(elf_file(c.segments, 0x6000));
        const std::vector<u8> before = contents();
        EXPECT_THROW(run(), halted) << c.what;
        EXPECT_EQ(serial(), "Parsing ELF... " + halt_frame(layout_refused)) << c.what;
        EXPECT_TRUE(contents() == before) << c.what << ": nothing may move";
    }
}

// The limits of the refusals: every layout the rules allow is still laid out by the plain forward copies.
TEST_F(LoadElfSegments, LayoutsAtTheEdgeOfTheRulesAreLaidOut) {
    struct allowed_case {
        const char* what;
        std::vector<segment> segments;
    } cases[] = {
        {"destination equal to its source", {{PT_LOAD, 0x1000, at(0x1000), 0x800, 0x800}}},
        {"destination ending exactly at the buffer end", {{PT_LOAD, 0x1000, at(buffer_size - 0x10), 0x10, 0x10}}},
        {"source ending exactly at the buffer end", {{PT_LOAD, buffer_size - 0x10, at(0x100), 0x10, 0x10}}},
        {"destination over an earlier segment's source",
         {{PT_LOAD, 0x2000, at(0x1000), 0x800, 0x800}, {PT_LOAD, 0x4000, at(0x2000), 0x800, 0x800}}},
        {"destination touching a later source without overlap",
         {{PT_LOAD, 0x2000, at(0x1000), 0x1000, 0x1000}, {PT_LOAD, 0x2000, at(0x1800), 0x800, 0x800}}},
        {"destinations overlapping each other",
         {{PT_LOAD, 0x2000, at(0x1000), 0x800, 0x800}, {PT_LOAD, 0x3000, at(0x1400), 0x800, 0x800}}},
    };
    for (const auto& c : cases) {
        reset();
        const std::vector<u8> file = elf_file(c.segments, 0x6000);
        ASSERT_TRUE(lay_out(c.segments, 0x6000)) << c.what;
        EXPECT_TRUE(contents() == laid_out(file, c.segments, buffer_size)) << c.what;
    }
}

// decompress_kernel at low fixed addresses, as in the moved image: the output buffer from a 2 MiB
// boundary, the payload above it, the heap above the payload (all below 2^46).
class DecompressKernel : public FreshExtractor {
protected:
    static constexpr u64 region_address = 0x200000000000;  // 2^45
    static constexpr u64 payload_offset = 0x1000000;
    static constexpr u64 heap_offset = 0x1800000;
    static constexpr u64 command_line_offset = 0x1900000;
    static constexpr u64 checked_output_bytes = kernel_file_size + 0x10000;

    void reset() override {
        FreshExtractor::reset();
        block = std::make_unique<boot_parameter_block>();
        if (region.ok()) std::memset(region.data(), buffer_fill, checked_output_bytes);
    }

    u64 output() const { return region.address(); }
    u64 heap() const { return region.address() + heap_offset; }
    const u8* input() const { return region.data() + payload_offset; }

    // Copies the member to the payload place; length: the input length handed on (at least the member).
    u64 place_payload(const std::vector<u8>& member, u64 length = 0) {
        std::memcpy(region.data() + payload_offset, member.data(), member.size());
        return length ? length : member.size();
    }

    void set_command_line(const std::string& text) {
        char* place = reinterpret_cast<char*>(region.data() + command_line_offset);
        std::memcpy(place, text.c_str(), text.size() + 1);
        set_command_line_address(*block, reinterpret_cast<u64>(place));
    }

    u64 run(u64 input_length, u64 out, u64 heap_address) {
        return decompress_kernel(block.get(), reinterpret_cast<void*>(heap_address), input(), input_length, out);
    }

    // The serial transcript of a run that must halt.
    std::string halted_run(u64 input_length, u64 out, u64 heap_address) {
        return halt_transcript([&] { run(input_length, out, heap_address); });
    }

    std::vector<u8> block_bytes() const {
        const u8* b = reinterpret_cast<const u8*>(block.get());
        return {b, b + sizeof(boot_parameter_block)};
    }

    void expect_kernel_laid_out(const std::vector<u8>& file) {
        const std::vector<u8> expected = laid_out(file, kernel_segments, checked_output_bytes);
        EXPECT_TRUE(std::memcmp(region.data(), expected.data(), expected.size()) == 0)
            << "the laid-out kernel and the untouched bytes behind it";
    }

    mapping region{region_address, 0x2000000};
    std::unique_ptr<boot_parameter_block> block;
};

TEST_F(DecompressKernel, ItPrintsItsProgressInOrderOnTheSerialConsoleAndReturnsTheOutput) {
    const std::vector<u8> file = elf_file(kernel_segments, kernel_file_size);
    const u64 length = place_payload(gzip_member(file));
    set_command_line("quiet earlyprintk=serial root=/dev/sda1");
    block->protocol_header.startup_flags = 0x83;
    const std::vector<u8> before = block_bytes();

    EXPECT_EQ(run(length, output(), heap()), output());

    EXPECT_EQ(serial_base_port, com1);
    EXPECT_EQ(machine().uart(com1).transmitted,
              "early console in decompress_kernel\r\n"
              "\r\nDecompressing Korvu... Parsing ELF... done.\r\nBooting the kernel.\r\n");
    expect_kernel_laid_out(file);
    EXPECT_EQ(stub_heap_start, heap());
    EXPECT_EQ(stub_heap_end, heap() + 0x8000);
    EXPECT_EQ(stub_heap_live, 0);
    EXPECT_EQ(stub_heap_next, heap()) << "the heap is empty again";
    EXPECT_EQ(boot_block, block.get());
    std::vector<u8> after = block_bytes();
    EXPECT_EQ(after[0x211], 0x81);
    after[0x211] = before[0x211];
    EXPECT_TRUE(after == before) << "nothing else of the block changes";
}

TEST_F(DecompressKernel, OnATextScreenTheMessagesGoToTheScreenAndTheCursorTravelsInTheBlock) {
    const std::vector<u8> file = elf_file(kernel_segments, kernel_file_size);
    const u64 length = place_payload(gzip_member(file));
    block->screen.video_mode = 3;
    block->screen.text_rows = 25;
    block->screen.text_columns = 80;
    block->screen.cursor_row = 5;

    run(length, output(), heap());

    auto row = [](u32 y, size_t n) {
        std::string s;
        for (size_t x = 0; x < n; ++x) s.push_back(char(machine().text_buffer(0xb8000)[2 * (y * 80 + x)]));
        return s;
    };
    EXPECT_EQ(row(5, 34), "early console in decompress_kernel");
    EXPECT_EQ(row(6, 1), "\xcc");
    EXPECT_EQ(row(7, 43), "Decompressing Korvu... Parsing ELF... done.");
    EXPECT_EQ(row(8, 19), "Booting the kernel.");
    EXPECT_EQ(block->screen.cursor_column, 0);
    EXPECT_EQ(block->screen.cursor_row, 9);
    EXPECT_TRUE(machine().uart(com1).transmitted.empty()) << "no serial console without an option";
    expect_kernel_laid_out(file);
}

TEST_F(DecompressKernel, ARawCopiedBlockIsCleanedInItsFiveRangesOnly) {
    const std::vector<u8> file = elf_file(kernel_segments, kernel_file_size);
    const u64 length = place_payload(gzip_member(file));
    struct range {
        u32 first, last;
    };
    const range cleaned[] = {{0x0c0, 0x1bf}, {0x1eb, 0x1f0}, {0x268, 0x28f}, {0xcd0, 0xcff}, {0xeec, 0xfff}};
    for (u8 marker : {u8(0xff), u8(0x01), u8(0)}) {
        reset();
        u8* bytes = reinterpret_cast<u8*>(block.get());
        std::memset(bytes, 0x5a, sizeof(boot_parameter_block));
        std::memset(bytes, 0, sizeof(screen_description));  // no text screen
        // No command line: the low half is 0, and the high half is 0 once cleaned (which must happen before
        // the serial console reads the options).
        block->protocol_header.command_line_address = 0;
        if (marker == 0) block->command_line_address_high = 0;
        block->raw_copy_marker = marker;
        std::vector<u8> expected = block_bytes();
        expected[0x211] = 0x5a & ~0x02;
        if (marker)
            for (const auto& r : cleaned) std::fill(expected.begin() + r.first, expected.begin() + r.last + 1, 0);

        EXPECT_EQ(run(length, output(), heap()), output()) << "marker " << int(marker);
        const std::vector<u8> after = block_bytes();
        for (size_t i = 0; i < after.size(); ++i)
            ASSERT_EQ(after[i], expected[i]) << "marker " << int(marker) << ", block byte 0x" << std::hex << i;
        if (marker) {
            EXPECT_EQ(block->raw_copy_marker, 0) << "the marker clears itself";
        }
        expect_kernel_laid_out(file);
    }
}

// The early steps, observed through runs that halt at the alignment check right after the first message.
TEST_F(DecompressKernel, OnlyBit1OfTheStartupFlagsIsCleared) {
    struct flags_case {
        u8 before, after;
    } cases[] = {{0xff, 0xfd}, {0x02, 0x00}, {0x00, 0x00}, {0x81, 0x81}, {0x43, 0x41}};
    for (const auto& c : cases) {
        reset();
        block->protocol_header.startup_flags = c.before;
        halted_run(16, output() + 0x100000, heap());
        EXPECT_EQ(block->protocol_header.startup_flags, c.after) << "before 0x" << std::hex << int(c.before);
    }
}

TEST_F(DecompressKernel, VideoMode7AloneSelectsTheMonochromeScreen) {
    struct mode_case {
        u8 mode;
        u8 rows, columns;
        u64 memory;
        u32 index_port;
    } cases[] = {
        {7, 25, 80, 0xb0000, 0x3b4}, {3, 25, 80, 0xb8000, 0x3d4},  {0, 50, 132, 0xb8000, 0x3d4},
        {0x87, 60, 132, 0xb8000, 0x3d4}, {0x17, 30, 90, 0xb8000, 0x3d4},
    };
    for (const auto& c : cases) {
        reset();
        block->screen.video_mode = c.mode;
        block->screen.text_rows = c.rows;
        block->screen.text_columns = c.columns;
        halted_run(16, output() + 0x100000, heap());
        EXPECT_EQ(screen_memory, c.memory) << "mode " << int(c.mode);
        EXPECT_EQ(screen_index_port, c.index_port) << "mode " << int(c.mode);
        EXPECT_EQ(screen_rows, c.rows) << "zero-extended";
        EXPECT_EQ(screen_columns, c.columns) << "zero-extended";
        EXPECT_EQ(machine().text_buffer(c.memory)[0], 'e') << "mode " << int(c.mode);
        const u64 other = c.memory == 0xb8000 ? 0xb0000 : 0xb8000;
        EXPECT_EQ(machine().text_buffer(other)[0], 0xcc) << "mode " << int(c.mode);
    }
}

TEST_F(DecompressKernel, TheOutputMustBe2MiBAlignedAndTheHeapBelow2To46) {
    // Heap at 2^46 - 1: its blocks start at 2^46, which this mapping provides.
    mapping top{0x3ffffffff000, 0xa000};
    ASSERT_TRUE(top.ok() && region.ok());
    const std::string opened = "early console in decompress_kernel\r\n";
    const std::string passed = opened + "\r\nDecompressing Korvu... " + halt_frame("Not a gzip file");
    const std::string misaligned = opened + halt_frame("Destination address inappropriately aligned");
    const std::string too_large = opened + halt_frame("Destination address too large");
    const u64 two_to_46 = u64(1) << 46;
    struct address_case {
        u64 output, heap;
        const std::string& transcript;
    } cases[] = {
        {0x1000000, heap(), passed},  // the output is not touched before the payload has been read
        {0x1000000 + 0x100000, heap(), misaligned},
        {0x1000000 + 1, heap(), misaligned},
        {output(), two_to_46 - 1, passed},
        {output(), two_to_46, too_large},
        {0x1000000, two_to_46, too_large},
        {0x1000000, ~u64(3), too_large},
        {output() + 0x100000, two_to_46, misaligned},  // alignment is checked first
    };
    for (const auto& c : cases) {
        reset();
        set_command_line("earlyprintk=serial");
        // 9 payload bytes: gunzip halts before it writes any output.
        EXPECT_EQ(halted_run(9, c.output, c.heap), c.transcript)
            << "output 0x" << std::hex << c.output << " heap 0x" << c.heap;
        EXPECT_EQ(stub_heap_start, c.heap);
    }
}

// The output buffer ends where the payload ends, so an output address above the payload leaves no room at
// all: the inflation halts before it writes anything there.
TEST_F(DecompressKernel, InflationGetsTheRoomUpToThePayloadsEnd) {
    const std::vector<u8> file = elf_file(kernel_segments, kernel_file_size);
    const u64 length = place_payload(gzip_member(file));
    const u64 above_payload = output() + payload_offset + 0x200000;  // 2 MiB aligned, below the heap
    ASSERT_LT(above_payload + kernel_file_size, heap());
    std::memset(region.data() + (above_payload - output()), buffer_fill, kernel_file_size);
    set_command_line("earlyprintk=serial");
    EXPECT_EQ(halted_run(length, above_payload, heap()),
              "early console in decompress_kernel\r\n\r\nDecompressing Korvu... " + halt_frame("uncompression error"));
    for (u64 i = 0; i < kernel_file_size; ++i)
        ASSERT_EQ(region.data()[above_payload - output() + i], buffer_fill) << "byte " << i << " at the output";
}

// The output buffer ends where the payload ends: the moved image's code follows it.
TEST_F(DecompressKernel, SegmentsMayReachTheEndOfThePayloadButNotBeyond) {
    constexpr u64 length = 0x100000;  // the member and unread bytes behind it
    constexpr u64 buffer_end = payload_offset + length;
    for (auto [extra, refused] : {std::pair{u64(0), false}, std::pair{u64(1), true}}) {
        reset();
        const std::vector<segment> segments = {
            {PT_LOAD, 0x1000, at(0), 0x1000, 0x1000},
            {PT_LOAD, 0x2000, at(buffer_end - 0x10 + extra), 0x10, 0x10},
        };
        place_payload(gzip_member(elf_file(segments, 0x3000)));
        set_command_line("earlyprintk=serial");
        const std::string progress = "early console in decompress_kernel\r\n\r\nDecompressing Korvu... Parsing ELF... ";
        if (refused) {
            EXPECT_EQ(halted_run(length, output(), heap()), progress + halt_frame(layout_refused));
        } else {
            EXPECT_EQ(run(length, output(), heap()), output());
            EXPECT_EQ(machine().uart(com1).transmitted, progress + "done.\r\nBooting the kernel.\r\n");
        }
    }
}

}  // namespace
