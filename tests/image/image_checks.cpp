// Checks of a built image file against the layout contract, read independently of the builder: header,
// PE/COFF header (also through binutils' PE reader), CRC trailer, the setup area against the setup's
// link and its flat binary, payload, patched move distance, and the extractor's in-place work replayed in
// host memory.
//
// Usage: korvu_image_checks --image FILE --setup SETUP.elf --setup-bin SETUP.bin --part PART.elf
//                           --kernel KERNEL.elf [--mkimage TOOL] [--objdump OBJDUMP] [--version TEXT]
//                           [gtest options]
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "image/boot_protocol_header.h"
#include "image/image_layout.h"
#include "korvu/constants.h"
#include "image/header_values.h"
#include "tests/support/pe_sections.h"
#include "tests/support/shell_files.h"
#include "tests/tools/in_place_simulation.h"

namespace {

namespace fs = std::filesystem;
using shell_files::quoted;
using shell_files::spill;

// Filled by main before the tests run. An empty path means the option was not given: main refuses
// to start without the first five, while an empty mkimage or objdump makes the tests that need it
// skip. The version is optional instead, so that an explicitly empty text is still compared.
struct settings {
    std::string image, setup, setup_bin, part, kernel, mkimage, objdump;
    std::optional<std::string> version;
};
settings config;

// Exits with status 2, as main does for bad usage, because the fixture loads its inputs through
// this and no test can run without them.
std::vector<u8> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the value out with memcpy since many fields lie at unaligned offsets, such as 0x1f1 or
// 0x9a + 16. A read past the end records a failure without stopping the test and gives a zeroed
// value, so a loop bounded by a count read this way runs zero times. Values are taken in host byte
// order, which the expected constants assume to be little-endian.
template <typename T>
T at(const std::vector<u8>& bytes, u64 offset) {
    T value{};
    if (offset + sizeof(T) > bytes.size()) {
        ADD_FAILURE() << "read at 0x" << std::hex << offset << " beyond the end";
        return value;
    }
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Bitwise CRC-32 that starts from all ones and leaves out the usual final inversion. Without the
// inversion, feeding the register's own four bytes, lowest first, after the data cancels it to 0;
// the whole-file check rests on that.
u32 crc32_register(const u8* data, size_t n) {
    u32 r = 0xffffffff;
    for (size_t i = 0; i < n; ++i) {
        r ^= data[i];
        // Reflected form: the lowest bit leaves first, and the polynomial is folded in just when
        // that bit was 1.
        for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ ((r & 1) ? 0xedb88320u : 0);
    }
    return r;
}

// Rounds up to a multiple of 16 and leaves multiples alone: 0x21 becomes 0x30, and 0x30 stays
// 0x30.
u64 align16(u64 v) { return (v + 15) / 16 * 16; }

// The symbols of an ELF file's symbol table, of the class whose records are given.
template <typename Ehdr, typename Shdr, typename Sym>
std::map<std::string, u64> elf_symbols(const std::vector<u8>& f) {
    std::map<std::string, u64> symbols;
    const auto eh = at<Ehdr>(f, 0);
    for (u32 i = 0; i < eh.e_shnum; ++i) {
        const auto sh = at<Shdr>(f, eh.e_shoff + u64{i} * sizeof(Shdr));
        if (sh.sh_type != SHT_SYMTAB) continue;
        // For a symbol table, sh_link is the section index of the string table that holds its
        // names.
        const auto strtab = at<Shdr>(f, eh.e_shoff + u64{sh.sh_link} * sizeof(Shdr));
        // Entry 0 of an ELF symbol table is the reserved null symbol, so the walk starts at 1.
        for (u64 k = 1; k < sh.sh_size / sizeof(Sym); ++k) {
            const auto sym = at<Sym>(f, sh.sh_offset + k * sizeof(Sym));
            // An undefined symbol is a mere reference and has no address here; storing it would
            // make a missing definition look like one at 0.
            if (sym.st_shndx == SHN_UNDEF) continue;
            // A name that occurs more than once keeps the value of its last entry.
            symbols[reinterpret_cast<const char*>(f.data() + strtab.sh_offset + sym.st_name)] = sym.st_value;
        }
    }
    return symbols;
}

// The part ELF as the checks read it: symbols and its loaded bytes [0, part_end).
struct part_elf {
    std::map<std::string, u64> symbols;
    // Indexed by link address, which is also the offset in the part; bytes that no segment fills
    // stay zero.
    std::vector<u8> loaded;
};

part_elf read_part(const std::string& path) {
    const std::vector<u8> f = slurp(path);
    part_elf p;
    const auto eh = at<Elf64_Ehdr>(f, 0);
    p.symbols = elf_symbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(f);
    // part_end sets how much of the link is compared with the image. Without the symbol the buffer
    // stays empty, and the size assertion against the file then fails.
    const u64 end = p.symbols.count("part_end") ? p.symbols["part_end"] : 0;
    p.loaded.assign(end, 0);
    for (u32 i = 0; i < eh.e_phnum; ++i) {
        const auto ph = at<Elf64_Phdr>(f, eh.e_phoff + u64{i} * sizeof(Elf64_Phdr));
        if (ph.p_type != PT_LOAD) continue;
        // Copies file-backed bytes to their link addresses and drops those at or above part_end.
        // Memory beyond p_filesz keeps the zeros from assign.
        for (u64 b = 0; b < ph.p_filesz && ph.p_vaddr + b < end; ++b) p.loaded[ph.p_vaddr + b] = f[ph.p_offset + b];
    }
    return p;
}

// The real-mode setup as its link and binutils' flat binary of it give it: symbols and the bytes from
// offset 0 of the setup segment to the end of its loaded data.
struct setup_link {
    std::map<std::string, u64> symbols;
    // Offset i here is offset i in the image file, so the tests compare both with the same index.
    std::vector<u8> flat;
};

struct run_result {
    // Exit code of the command, or -1 if it could not be started or did not exit normally.
    int status;
    std::string out;
};

// Quotes each argument separately, so paths with spaces survive the shell that popen starts.
run_result run(const std::vector<std::string>& args) {
    std::string command;
    for (const std::string& a : args) command += quoted(a) + " ";
    // Errors go into the same text as normal output, so a failed assertion can print the tool's
    // own message.
    command += "2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {-1, ""};
    std::string out;
    char buffer[4096];
    // Reads until end of file before pclose; a child with much to say would otherwise block on a
    // full pipe.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Loads the inputs once for the whole suite and shares them read-only among the tests. The members
// f and header are set up for each test object, which GoogleTest creates after SetUpTestSuite has
// filled the static pointers.
class Image : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        file = new std::vector<u8>(slurp(config.image));
        kernel = new std::vector<u8>(slurp(config.kernel));
        part = new part_elf(read_part(config.part));
        setup = new setup_link{elf_symbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(slurp(config.setup)),
                               slurp(config.setup_bin)};
    }
    static void TearDownTestSuite() {
        delete file;
        delete kernel;
        delete part;
        delete setup;
    }

    static std::vector<u8>* file;
    static std::vector<u8>* kernel;
    static part_elf* part;
    static setup_link* setup;

    const std::vector<u8>& f = *file;
    // A copy of the header bytes from the file, starting at 0x1f1 in the first sector.
    const boot_protocol_header header = at<boot_protocol_header>(*file, 0x1f1);
    // A missing symbol records a failure and gives 0, so the rest of the test still runs. Tests
    // for optional symbols look in part->symbols first and skip.
    u64 symbol(const char* name) const {
        EXPECT_TRUE(part->symbols.count(name)) << "the part lacks " << name;
        return part->symbols.count(name) ? part->symbols.at(name) : 0;
    }
    u64 setup_symbol(const char* name) const {
        EXPECT_TRUE(setup->symbols.count(name)) << "the setup lacks " << name;
        return setup->symbols.count(name) ? setup->symbols.at(name) : 0;
    }
    // The header gives the payload's place relative to the part, which begins at file offset
    // 0x3800.
    std::vector<u8> payload() const {
        return {f.begin() + 0x3800 + header.payload_start, f.begin() + 0x3800 + header.payload_start + header.payload_bytes};
    }
    // Read from the image and not from the linked part, because the builder patches this slot.
    u64 move_distance() const { return at<u64>(f, 0x3800 + symbol("image_move_distance")); }
};

std::vector<u8>* Image::file;
std::vector<u8>* Image::kernel;
part_elf* Image::part;
setup_link* Image::setup;

TEST_F(Image, HeaderFixedFieldsAreTheImageValues) {
    // Starts from the constant header and takes over the fields that vary with the inputs, so the
    // byte comparison below judges just the fixed ones. A new input-dependent field must be taken
    // over here too and get a check of its own.
    boot_protocol_header expected = header_image_values();
    // The size-dependent fields, checked by the relations below.
    expected.setup_sector_count = header.setup_sector_count;
    expected.protected_part_paragraphs = header.protected_part_paragraphs;
    expected.version_string_offset = header.version_string_offset;
    expected.setup_heap_end = header.setup_heap_end;
    expected.payload_start = header.payload_start;
    expected.payload_bytes = header.payload_bytes;
    expected.memory_needed = header.memory_needed;
    const u8* have = reinterpret_cast<const u8*>(&header);
    const u8* want = reinterpret_cast<const u8*>(&expected);
    for (u32 i = 0; i < sizeof header; ++i) EXPECT_EQ(have[i], want[i]) << "header byte at 0x" << std::hex << 0x1f1 + i;

    // The contract bytes themselves: boot signature, jump to 0x268, magic, version, handover offset.
    EXPECT_EQ(at<u16>(f, 0x1fe), 0xaa55);
    EXPECT_EQ(f[0x200], 0xeb);
    // A short jump counts from the byte after it, here 0x202, so the displacement has to be 0x268
    // - 0x202 = 0x66.
    EXPECT_EQ(0x202 + f[0x201], 0x268);
    EXPECT_EQ(std::memcmp(f.data() + 0x202, boot_protocol_magic, 4), 0);
    EXPECT_EQ(at<u16>(f, 0x206), 0x020d);
    EXPECT_EQ(at<u32>(f, 0x230), 0x200000u);
    EXPECT_EQ(at<u64>(f, 0x258), 0x1000000u);
    EXPECT_EQ(at<u32>(f, 0x264), 0x190u);
}

TEST_F(Image, SizesRelate) {
    EXPECT_EQ(header.setup_sector_count, 27);
    // The count leaves out the boot sector: 27 + 1 sectors of 512 bytes make 0x3800, where the
    // part starts.
    EXPECT_EQ((header.setup_sector_count + 1u) * 512, 0x3800u);
    // The part is measured in 16-byte units, so this also requires its size to be a multiple of
    // 16.
    EXPECT_EQ(0x3800 + u64{header.protected_part_paragraphs} * 16, f.size());
    EXPECT_EQ(at<u32>(f, 0x9a + 16) - 0x3800, 0x210u);  // PE entry point, as an offset in the part
    EXPECT_LT(u64{header.payload_start} + header.payload_bytes, f.size() - 0x3800);
    EXPECT_EQ(header.memory_needed % 0x1000, 0u);
    // Strictly greater, so that the .bss section, which spans the difference, is not empty.
    EXPECT_GT(header.memory_needed, f.size());
}

TEST_F(Image, FirstSectorStubAndMarkers) {
    EXPECT_EQ(f[0], 'M');
    EXPECT_EQ(f[1], 'Z');
    // The boot sector stub's code as the setup's link holds it ("MZ" included), up to 0x2f, then zero
    // bytes up to the PE offset field.
    ASSERT_GE(setup->flat.size(), 0x2fu);
    EXPECT_EQ(setup_symbol("boot_sector_stub"), 0u);
    EXPECT_EQ(setup_symbol("boot_sector_stub_code_end"), 0x2fu);
    for (u32 i = 0; i < 0x2f; ++i) EXPECT_EQ(f[i], setup->flat[i]) << "stub byte 0x" << std::hex << i;
    for (u32 i = 0x2f; i < 0x3c; ++i) EXPECT_EQ(f[i], 0) << std::hex << i;
    EXPECT_EQ(at<u32>(f, 0x3c), 0x82u);
    const char message[] = "Use a boot loader.\r\n\nRemove disk and press any key to reboot...\r\n";
    EXPECT_EQ(std::memcmp(f.data() + 0x40, message, sizeof message), 0);
    // sizeof counts the closing NUL: 65 characters and the NUL are 0x42 bytes, which ends the
    // message exactly where the PE signature starts.
    EXPECT_EQ(0x40 + sizeof message, 0x82u);
    EXPECT_EQ(std::memcmp(f.data() + 0x82, "PE\0\0", 4), 0);
    // The four 40-byte section headers from 0x13a end at 0x1da; the gap from there to the two
    // marker bytes must be zero.
    for (u32 i = 0x1da; i < 0x1ef; ++i) EXPECT_EQ(f[i], 0) << std::hex << i;
    EXPECT_EQ(f[0x1ef], 0xff);
    EXPECT_EQ(f[0x1f0], 0xff);
}

TEST_F(Image, PeHeaderAndSections) {
    const u32 size = static_cast<u32>(f.size());
    const u32 memory = header.memory_needed;
    struct field {
        u32 offset, width;
        u64 value;
    };
    // Offsets are absolute in the file. The optional header size 0xa0 is the distance from 0x9a to
    // the section table at 0x13a, so changing the number of data directories shifts both.
    const field fields[] = {
        // COFF file header at 0x86.
        {0x86, 2, 0x8664}, {0x88, 2, 4}, {0x8a, 4, 0}, {0x8e, 4, 0}, {0x92, 4, 1}, {0x96, 2, 0xa0}, {0x98, 2, 0x0206},
        // PE32+ optional header at 0x9a.
        {0x9a, 2, 0x020b}, {0x9c, 1, 2}, {0x9d, 1, 0x14}, {0x9e, 4, size - 0x200u}, {0xa2, 4, 0},
        {0xa6, 4, memory - size}, {0xaa, 4, 0x3a10}, {0xae, 4, 0x200}, {0xb2, 8, 0}, {0xba, 4, 0x200000},
        {0xbe, 4, 0x20}, {0xc2, 8, 0}, {0xca, 4, 0}, {0xce, 4, 0}, {0xd2, 4, memory}, {0xd6, 4, 0x200},
        {0xda, 4, 0}, {0xde, 2, 10}, {0xe0, 2, 0}, {0xe2, 8, 0}, {0xea, 8, 0}, {0xf2, 8, 0}, {0xfa, 8, 0},
        {0x102, 4, 0}, {0x106, 4, 6},
    };
    for (const field& e : fields) {
        u64 v = 0;
        // Fills only the low bytes of a zeroed u64, so fields of 1 to 8 bytes compare against the
        // same type.
        std::memcpy(&v, f.data() + e.offset, e.width);
        EXPECT_EQ(v, e.value) << "PE field at 0x" << std::hex << e.offset;
    }
    // Six directories of 8 bytes each, all empty: 0x10a + 48 = 0x13a.
    for (u32 i = 0x10a; i < 0x13a; ++i) EXPECT_EQ(f[i], 0) << "data directory byte 0x" << std::hex << i;

    const auto sections = pe_sections::expected(size, memory);
    for (u32 i = 0; i < 4; ++i) {
        const u32 base = 0x13a + i * 40;
        // One byte longer than the field, because a name of eight characters has no NUL in the
        // file.
        char name[9] = {};
        std::memcpy(name, f.data() + base, 8);
        const pe_sections::expected_section& s = sections[i];
        EXPECT_STREQ(name, s.name);
        EXPECT_EQ(at<u32>(f, base + 8), s.virtual_size) << s.name;
        EXPECT_EQ(at<u32>(f, base + 12), s.address) << s.name;
        EXPECT_EQ(at<u32>(f, base + 16), s.raw_size) << s.name;
        EXPECT_EQ(at<u32>(f, base + 20), s.raw_pointer) << s.name;
        for (u32 k = 24; k < 36; ++k) EXPECT_EQ(f[base + k], 0) << s.name << " relocation/line-number byte " << k;
        EXPECT_EQ(at<u32>(f, base + 36), s.flags) << s.name;
    }

    // The base-relocation block: page 0x37ea, block size 10, one type-0 entry, 22 zero bytes.
    EXPECT_EQ(at<u32>(f, 0x37e0), 0x37eau);
    // The block header takes 8 bytes and the single entry 2. Type 0 is padding, so a loader that
    // applies the block changes nothing.
    EXPECT_EQ(at<u32>(f, 0x37e4), 10u);
    for (u32 i = 0x37e8; i < 0x3800; ++i) EXPECT_EQ(f[i], 0) << std::hex << i;
}

TEST_F(Image, BinutilsReadsTheSamePeImage) {
    if (config.objdump.empty()) GTEST_SKIP() << "no --objdump";
    const run_result r = run({config.objdump, "-x", config.image});
    ASSERT_EQ(r.status, 0);
    const std::string& out = r.out;
    auto has = [&](const std::string& pattern) {
        // A missing pattern does not end the test, so one run reports every mismatch.
        EXPECT_TRUE(std::regex_search(out, std::regex(pattern))) << "objdump -x lacks /" << pattern << "/";
    };
    char text[128];
    has("file format pei-x86-64");
    has("start address 0x0*3a10\\b");
    has("Magic\\s+020b\\s+\\(PE32\\+\\)");
    has("Subsystem\\s+0000000a\\s+\\(EFI application\\)");
    std::snprintf(text, sizeof text, "SizeOfImage\\s+0*%x\\b", header.memory_needed);
    has(text);
    std::snprintf(text, sizeof text, "SizeOfCode\\s+0*%zx\\b", f.size() - 0x200);
    has(text);
    has("SectionAlignment\\s+00200000");
    has("Virtual Address: 000037ea Chunk size 10");
    // Idx Name Size VMA LMA File-offset Alignment, one line per section.
    const struct {
        const char* name;
        u64 size, vma, file_offset;
    } sections[] = {
        {".setup", 0x35e0, 0x200, 0x200},
        {".reloc", 0x20, 0x37e0, 0x37e0},
        {".text", f.size() - 0x3800, 0x3800, 0x3800},
        {".bss", header.memory_needed - f.size(), f.size(), 0},
    };
    for (u32 i = 0; i < 4; ++i) {
        // The leading index ties the match to the section's own table line, and 0* accepts
        // whatever zero padding the tool prints. The address appears twice because the virtual and
        // load addresses must agree.
        std::snprintf(text, sizeof text, "\\n\\s*%u %s\\s+0*%llx\\s+0*%llx\\s+0*%llx\\s+0*%llx\\s", i, sections[i].name,
                      static_cast<unsigned long long>(sections[i].size), static_cast<unsigned long long>(sections[i].vma),
                      static_cast<unsigned long long>(sections[i].vma), static_cast<unsigned long long>(sections[i].file_offset));
        has(text);
    }
}

TEST_F(Image, CrcRegisterOverTheWholeFileIsZero) {
    EXPECT_EQ(crc32_register(f.data(), f.size()), 0u);
    // The trailer is the uninverted register, while zlib returns the inverted one; hence the
    // complement. This checks the stored value with a second implementation.
    EXPECT_EQ(at<u32>(f, f.size() - 4), ~static_cast<u32>(crc32(0, f.data(), static_cast<uInt>(f.size() - 4))));
    std::vector<u8> changed = f;
    // Samples the first byte, the header, the payload, the middle and the trailer itself. Each
    // flip is undone before the next, so every position is tested alone.
    for (size_t i : {size_t{0}, size_t{0x1f1}, size_t{0x3800} + header.payload_start, f.size() / 2, f.size() - 1}) {
        changed[i] ^= 0x01;
        EXPECT_NE(crc32_register(changed.data(), changed.size()), 0u) << "byte " << i << " flipped";
        changed[i] ^= 0x01;
    }
}

TEST_F(Image, SetupAreaHoldsTheSetupVersionTextAndEndSignature) {
    // The header counts the text's offset from 0x200, not from the start of the file.
    const u32 text = header.version_string_offset + 0x200u;
    ASSERT_GE(text, 0x268u);
    ASSERT_LT(text, 0x37e0u);
    const char* version = reinterpret_cast<const char*>(f.data() + text);
    // The search stops at the .reloc block at 0x37e0, so a text without a terminator is reported
    // instead of being read on into the part. Later lines use the text as a C string and need this
    // assertion first.
    ASSERT_LT(text + strnlen(version, 0x37e0 - text), 0x37e0u) << "the version text is not NUL-terminated";
    if (config.version) {
        EXPECT_EQ(std::string(version), *config.version);
    }
    // setup_end_signature ends the setup's data: zero bytes follow up to the .reloc block.
    u32 signature = 0x37dc;
    while (signature > 0x268 && at<u32>(f, signature) == 0) signature -= 4;
    EXPECT_EQ(at<u32>(f, signature), 0x5a5aaa55u) << "at 0x" << std::hex << signature;
    EXPECT_GT(signature, text);

    // The setup's link: entry, version text slot, signature and the end of its zeroed data, which the
    // header names as setup_heap_end; its loaded bytes are the file's, the version text's slot aside.
    EXPECT_EQ(setup_symbol("setup_entry"), 0x268u);
    EXPECT_EQ(setup_symbol("setup_version_text"), text);
    EXPECT_EQ(setup_symbol("setup_end_signature"), signature);
    // Signature plus its 4 bytes is the whole flat binary, so no loaded data may follow it in the
    // link.
    EXPECT_EQ(setup->flat.size(), signature + 4u);
    EXPECT_EQ(header.setup_heap_end, setup_symbol("setup_data_end"));
    EXPECT_LE(header.setup_heap_end + 0x200u, 0x10000u) << "no room for the setup's stack in its segment";
    const u64 slot_end = setup_symbol("setup_version_text_end");
    // Starts at the entry, since the header before it is filled in by the builder and has its own
    // test.
    for (u64 i = 0x268; i < setup->flat.size() && i < 0x37e0; ++i) {
        if (i >= text && i < slot_end) continue;
        ASSERT_EQ(f[i], setup->flat[i]) << "setup byte 0x" << std::hex << i;
    }
    // Begins at the terminator, so a short text must leave the rest of its slot zero.
    for (u64 i = text + strlen(version); i < slot_end; ++i) EXPECT_EQ(f[i], 0) << std::hex << i;
}

TEST_F(Image, PartIsTheLinkedPartWithDistanceAndTrailer) {
    const std::vector<u8>& loaded = part->loaded;
    ASSERT_EQ(loaded.size(), f.size() - 0x3800);
    EXPECT_EQ(symbol("payload_start"), header.payload_start);
    EXPECT_EQ(symbol("payload_end") - symbol("payload_start"), header.payload_bytes);
    EXPECT_EQ(symbol("image_crc"), symbol("part_end") - 4);
    const u64 slot = symbol("image_move_distance");
    const u64 crc = symbol("image_crc");
    for (u64 i = 0; i < loaded.size(); ++i) {
        // The move distance and the CRC are the two places where the file may differ from the
        // link.
        if ((i >= slot && i < slot + 8) || i >= crc) continue;
        ASSERT_EQ(f[0x3800 + i], loaded[i]) << "part byte 0x" << std::hex << i;
    }
    // x86 page tables must start on a page boundary. The move distance is checked to be a multiple
    // of 0x1000 too, which keeps them aligned in the moved copy.
    EXPECT_EQ(symbol("identity_page_tables") % 0x1000, 0u);
    // This area lies past the end of the part, so it takes no bytes in the file.
    EXPECT_GE(symbol("stub_data_area"), symbol("part_end"));
}

TEST_F(Image, EntryCodeFillsTheSlotsUpToThePayload) {
    EXPECT_EQ(header.payload_start, entry_code_end_offset);
    EXPECT_EQ(symbol("payload_start"), u64{KORVU_ENTRY_CODE_END});
}

// The service records as the entries expect them: the 32-bit record first, its handle word 0 (so that
// entry_32bit continues at 0x200 on every road but the 32-bit handover), each calling routine as its
// offset in the part, which the entries make absolute.
TEST_F(Image, EfiServiceRecordsHoldTheirCallingRoutinesAndNothingElse) {
    if (!part->symbols.count("efi_service_records")) GTEST_SKIP() << "a part without the EFI stub";
    const u64 records = 0x3800 + symbol("efi_service_records");
    const char* routines[2] = {"efi_call_mixed32", "efi_call_native64"};
    // The index doubles as the expected value of the 64-bit flag: record 0 belongs to 32-bit
    // firmware, record 1 to 64-bit.
    for (u64 width = 0; width < 2; ++width) {
        const u64 r = records + width * KORVU_EFI_RECORD_SIZE;
        for (u64 field = 0; field < KORVU_EFI_RECORD_CALL_ROUTINE; field += 8)
            EXPECT_EQ(at<u64>(f, r + field), 0u) << "record " << width << " field at " << field;
        EXPECT_EQ(at<u64>(f, r + KORVU_EFI_RECORD_CALL_ROUTINE), symbol(routines[width]));
        EXPECT_EQ(f[r + KORVU_EFI_RECORD_FIRMWARE_IS_64BIT], width);
    }
    EXPECT_EQ(at<u64>(f, 0x3800 + symbol("active_service_record")), 0u);
}

TEST_F(Image, PayloadInflatesToTheKernelAndNothingElse) {
    const std::vector<u8> member = payload();
    // A gzip member has at least a 10-byte header and an 8-byte trailer, so anything usable is
    // longer than 18 bytes.
    ASSERT_GT(member.size(), 18u);
    // The flag byte is 0, which rules out a name or extra field and puts the deflate data at byte
    // 10.
    EXPECT_EQ(std::vector<u8>(member.begin(), member.begin() + 10), (std::vector<u8>{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3}));

    z_stream stream{};
    // Negative window bits select raw deflate: the gzip header is skipped by hand and the trailer
    // checked below.
    ASSERT_EQ(inflateInit2(&stream, -15), Z_OK);
    // One spare byte lets an output that is too long show up as a different size.
    std::vector<u8> out(kernel->size() + 1);
    stream.next_in = const_cast<Bytef*>(member.data() + 10);
    stream.avail_in = static_cast<uInt>(member.size() - 10);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    EXPECT_EQ(stream.avail_in, 8u) << "the deflate stream is not followed by exactly its trailer";
    inflateEnd(&stream);
    EXPECT_EQ(out.size(), at<u32>(member, member.size() - 4));
    EXPECT_EQ(at<u32>(member, member.size() - 8), static_cast<u32>(crc32(0, out.data(), static_cast<uInt>(out.size()))));
    EXPECT_TRUE(out == *kernel) << "the payload does not inflate to " << config.kernel;

    // Nothing after the ELF file's last section header (nor after its last section or segment).
    const auto eh = at<Elf64_Ehdr>(out, 0);
    u64 end = eh.e_shoff + u64{eh.e_shnum} * eh.e_shentsize;
    for (u32 i = 0; i < eh.e_shnum; ++i) {
        const auto sh = at<Elf64_Shdr>(out, eh.e_shoff + u64{i} * sizeof(Elf64_Shdr));
        // SHT_NOBITS sections have a size but occupy no file bytes, so counting them would push
        // the end too far.
        if (sh.sh_type != SHT_NOBITS) end = std::max<u64>(end, sh.sh_offset + sh.sh_size);
    }
    for (u32 i = 0; i < eh.e_phnum; ++i) {
        const auto ph = at<Elf64_Phdr>(out, eh.e_phoff + u64{i} * sizeof(Elf64_Phdr));
        end = std::max<u64>(end, ph.p_offset + ph.p_filesz);
    }
    EXPECT_EQ(end, out.size());

    // Zero bytes pad the member to the 16-byte boundary at which the code after it begins.
    const u64 member_end = header.payload_start + u64{header.payload_bytes};
    const u64 code = align16(member_end);
    EXPECT_LT(code - member_end, 16u);
    for (u64 i = member_end; i < code; ++i) EXPECT_EQ(f[0x3800 + i], 0);
    std::printf("payload ends %llu bytes before the code at part offset 0x%llx\n",
                static_cast<unsigned long long>(code - member_end), static_cast<unsigned long long>(code));
}

TEST_F(Image, MoveDistanceIsWhatTheBuilderPrintsAndRebuildingGivesTheSameFile) {
    if (config.mkimage.empty()) GTEST_SKIP() << "no --mkimage";
    char directory[] = "/tmp/korvu-image-checks-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const fs::path dir = directory;
    // Reuses the image's own compressed payload, so the result does not depend on running a
    // compressor again.
    spill(dir / "payload.gz", payload());
    // Taken from the image itself, so the rebuild uses the same text whether or not --version was
    // given.
    const std::string version(reinterpret_cast<const char*>(f.data() + header.version_string_offset + 0x200));
    const run_result r = run({config.mkimage, "image", "--setup", config.setup, "--part", config.part, "--kernel",
                              config.kernel, "--payload", (dir / "payload.gz").string(), "--version", version, "--output",
                              (dir / "again.img").string()});
    // The file is read before its directory is removed, and the status is asserted after that, so
    // a failed build leaves no directory behind. slurp would end the whole program on a missing
    // output, hence the check of the status first.
    const std::vector<u8> again = r.status == 0 ? slurp((dir / "again.img").string()) : std::vector<u8>{};
    fs::remove_all(dir);
    ASSERT_EQ(r.status, 0) << r.out;

    std::smatch m;
    // The matches point into r.out, which has to outlive m.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("image_move_distance (0x[0-9a-f]+) "))) << r.out;
    EXPECT_EQ(move_distance(), std::stoull(m[1], nullptr, 16));
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("memory_needed (0x[0-9a-f]+) "))) << r.out;
    EXPECT_EQ(header.memory_needed, std::stoull(m[1], nullptr, 16));
    EXPECT_TRUE(again == f) << "the same inputs gave other bytes";
}

TEST_F(Image, MoveDistanceKeepsThePayloadAndTheCodeInPlace) {
    const u64 distance = move_distance();
    EXPECT_EQ(distance % 0x1000, 0u);
    // Takes the part from the image, with the distance patched in, instead of from the link.
    const std::vector<u8> loaded(f.begin() + 0x3800, f.end());
    const in_place::outcome o = in_place::simulate(loaded, header.payload_start, header.payload_bytes, distance, *kernel);
    EXPECT_TRUE(o.ok()) << o.failure << " at image_move_distance 0x" << std::hex << distance;
}

TEST_F(Image, CodeRunAfterInflationLiesBehindThePayload) {
    // Inflation may overwrite the copy's entry code before the payload as well; moved_image_entry still
    // runs in the copy when decompress_kernel returns, so the output must stay below it.
    if (!part->symbols.count("moved_image_entry")) GTEST_SKIP() << "the part has no moved_image_entry";
    const u64 entry = symbol("moved_image_entry");
    const u64 output_end = kernel->size();
    const bool behind_payload = entry >= align16(header.payload_start + u64{header.payload_bytes});
    // Either condition is enough. The output starts at the output address and the copy lies
    // move_distance above it: with a distance of 0x700000 and an entry at 0x210000, a kernel file
    // of up to 0x910000 bytes stays below the running code.
    EXPECT_TRUE(behind_payload || output_end <= move_distance() + entry)
        << "moved_image_entry at part offset 0x" << std::hex << entry
        << " is overwritten by the inflated kernel: the output reaches 0x" << output_end
        << " bytes above the output address, moved_image_entry lies 0x" << move_distance() + entry << " above it";
}

TEST_F(Image, MemoryNeededCoversTheKernelAndTheMovedCopy) {
    const auto eh = at<Elf64_Ehdr>(*kernel, 0);
    u64 kernel_end = 0;
    for (u32 i = 0; i < eh.e_phnum; ++i) {
        const auto ph = at<Elf64_Phdr>(*kernel, eh.e_phoff + u64{i} * sizeof(Elf64_Phdr));
        // Segment addresses count from the 16 MiB link base. A segment 0x600000 above it that
        // takes 0x300000 bytes in memory gives 0x900000. p_memsz is used so that the zeroed tail
        // counts too.
        if (ph.p_type == PT_LOAD) kernel_end = std::max<u64>(kernel_end, ph.p_paddr + ph.p_memsz - 0x1000000);
    }
    // The moved copy reaches to the end of its page tables, which take six 4 KiB pages.
    const u64 tables_end = move_distance() + symbol("identity_page_tables") + 0x6000;
    EXPECT_GE(header.memory_needed, kernel_end);
    EXPECT_GE(header.memory_needed, tables_end);
    // Together with the page-multiple check in SizesRelate, this leaves one valid value: the
    // larger end rounded up to a page.
    EXPECT_LT(header.memory_needed, std::max(kernel_end, tables_end) + 0x1000);
    EXPECT_EQ(at<u32>(f, 0x9a + 56), header.memory_needed);  // SizeOfImage
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // GoogleTest has already removed its own options from argv, so what remains is read as pairs
    // of name and value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--image") config.image = value;
        else if (name == "--setup") config.setup = value;
        else if (name == "--setup-bin") config.setup_bin = value;
        else if (name == "--part") config.part = value;
        else if (name == "--kernel") config.kernel = value;
        else if (name == "--mkimage") config.mkimage = value;
        else if (name == "--objdump") config.objdump = value;
        else if (name == "--version") config.version = value;
        else {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            return 2;
        }
    }
    if (config.image.empty() || config.setup.empty() || config.setup_bin.empty() || config.part.empty() ||
        config.kernel.empty()) {
        std::fprintf(stderr, "usage: %s --image FILE --setup SETUP.elf --setup-bin SETUP.bin --part PART.elf "
                             "--kernel KERNEL.elf [--mkimage TOOL] [--objdump OBJDUMP] [--version TEXT]\n", argv[0]);
        return 2;
    }
    // The settings must be complete by now, because SetUpTestSuite opens the files they name.
    return RUN_ALL_TESTS();
}
