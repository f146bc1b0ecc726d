// The linked real-mode setup as the builder takes it: the stub's code, the body, the version text in its
// slot, the size-dependent values, and every refusal of a setup the loaders or the entry could not use.
#include <gtest/gtest.h>

#include <functional>

#include "tests/tools/synthetic_inputs.h"
#include "tools/mkimage/setup_link.h"

namespace {

using namespace mkimage;

// Both steps can throw build_error: the parser for a file of the wrong class or machine,
// load_setup for a bad layout. The name given here is the "setup.elf" that the expected messages
// begin with.
setup_area load(const synthetic::setup& u, std::string_view version = "Korvu 0.1") {
    return load_setup(parse_elf32_i386("setup.elf", u.elf), version);
}

TEST(SetupLink, TakesStubBodyAndVersionText) {
    const synthetic::setup u = synthetic::make_setup();
    const setup_area a = load(u, "Korvu 0.1");
    EXPECT_EQ(a.stub_code, u.stub_code);
    ASSERT_EQ(a.bytes.size(), u.body.size());
    std::vector<u8> body = u.body;
    const char text[] = "Korvu 0.1";
    // The body starts at address 0x268, so an address less 0x268 is an index into it: the slot at
    // 0x2a8 is index 0x40. The 9 characters are copied without their NUL, which the zeroed slot
    // already supplies.
    std::copy(text, text + sizeof text - 1, body.begin() + static_cast<std::ptrdiff_t>(u.version_text - 0x268));
    EXPECT_EQ(a.bytes, body);  // the slot's remaining bytes stay 0: the text's NUL
    EXPECT_EQ(a.version_text_offset, u.version_text);
    EXPECT_EQ(a.end_signature_offset, u.end_signature);
    EXPECT_EQ(a.heap_end, u.data_end);
}

TEST(SetupLink, VersionTextFillsItsSlotExactlyWithTheNul) {
    const synthetic::setup u = synthetic::make_setup();
    // The default slot is 0x40 bytes, so 0x3f characters and the NUL fill it to the last byte.
    EXPECT_NO_THROW(load(u, std::string(0x3f, 'v')));
    try {
        load(u, std::string(0x40, 'v'));
        // Reached only when load() did not throw; without it an accepted text would let the test
        // pass.
        ADD_FAILURE() << "accepted";
    } catch (const build_error& e) {
        EXPECT_STREQ(e.what(), "the version text (64 bytes) does not fit the setup's 64-byte slot with its NUL");
    }
}

TEST(SetupLink, EachMissingSymbolIsNamed) {
    for (const char* name : {"boot_sector_stub", "boot_sector_stub_code_end", "setup_entry", "setup_version_text",
                             "setup_version_text_end", "setup_end_signature", "setup_data_end"}) {
        synthetic::setup_options o;
        // One symbol is left out per round and the rest of the link stays valid, so the message
        // can only be about that name.
        o.omitted = {name};
        try {
            load(synthetic::make_setup(o));
            ADD_FAILURE() << name << ": accepted";
        } catch (const build_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("setup.elf: the symbol ") + name + " is missing");
        }
    }
}

// A refusal: options of the synthetic link, or a change of its file's bytes (file offsets of the ELF file
// that make_setup builds: the stub at setup_file_offset, the body 0x268 further).
struct refusal {
    const char* name;
    // Applied before the link is built; empty when the case changes only bytes.
    std::function<void(synthetic::setup_options&)> options;
    // Applied to the finished link; the addresses in the setup still describe the unchanged layout
    // and serve to find the byte to break.
    std::function<void(synthetic::setup&)> bytes;
    // A part of the message, not all of it.
    const char* expected;
};

constexpr u64 stub_in_file = synthetic::setup_file_offset;
constexpr u64 body_in_file = synthetic::setup_file_offset + 0x268;

// Moves the symbol alone: segments and bytes stay where make_setup puts them, so the symbol table
// and the contents disagree. The name and value are captured by copy because the lambda runs long
// after this function has returned.
auto symbol(const char* name, u64 value) {
    return [=](synthetic::setup_options& o) { o.changed = {{name, value}}; };
}

const refusal refusals[] = {
    {"not ELF32", {}, [](synthetic::setup& u) { u.elf[EI_CLASS] = ELFCLASS64; }, "setup.elf: a 64-bit ELF file (class 2), where a 32-bit ELF32 file is needed"},
    {"not i386", {}, [](synthetic::setup& u) { u.elf[18] = EM_X86_64; }, "setup.elf: not an i386 ELF file"},
    {"stub not at 0", symbol("boot_sector_stub", 2), {}, "boot_sector_stub is at 0x2, not at the file's first byte"},
    {"stub code too long", symbol("boot_sector_stub_code_end", 0x30), {},
     "the boot sector stub's code ends at 0x30, not between 0x2 and 0x2f"},
    {"stub without MZ", {}, [](synthetic::setup& u) { u.elf[stub_in_file + 1] = 'X'; },
     "the boot sector stub does not begin with \"MZ\""},
    {"entry elsewhere", symbol("setup_entry", 0x26c), {},
     "setup_entry is at 0x26c, not at 0x268 where the header's jump lands"},
    {"signature unaligned", symbol("setup_end_signature", 0x2ea), {},
     "setup_end_signature at 0x2ea is not a 4-byte aligned u32"},
    {"signature in the .reloc block", symbol("setup_end_signature", 0x37e0), {},
     "setup_end_signature at 0x37e0 is not a 4-byte aligned u32 between 0x268 and the .reloc block at 0x37e0"},
    {"data after the signature", symbol("setup_end_signature", 0x2a0), {},
     "segment 1 loads bytes at 0x268..0x2ec, outside the stub's code and outside 0x268..0x2a4"},
    {"signature value wrong", {}, [](synthetic::setup& u) { u.elf[body_in_file + u.end_signature - 0x268] ^= 1; },
     "the u32 at setup_end_signature is not 0x5a5aaa55"},
    {"version slot after the signature", symbol("setup_version_text_end", 0x2f0), {},
     "the version text slot 0x2a8..0x2f0 does not lie before setup_end_signature"},
    {"version slot holding bytes", {}, [](synthetic::setup& u) { u.elf[body_in_file + u.version_text - 0x268 + 5] = 1; },
     "the version text slot is not zero-filled"},
    {"data end before the loaded end", symbol("setup_data_end", 0x2e0), {},
     "setup_data_end 0x2e0 does not lie between the end of the loaded data and 0xfe00"},
    {"no room for the stack", [](synthetic::setup_options& o) { o.data_end = 0xfe04; }, {},
     "setup_data_end 0xfe04 does not lie between the end of the loaded data and 0xfe00 (the stack needs 0x200 bytes"},
};

TEST(SetupLink, EachBrokenLayoutIsRefusedWithItsReason) {
    for (const refusal& r : refusals) {
        synthetic::setup_options o;
        // An empty std::function throws when called, hence the test before each call.
        if (r.options) r.options(o);
        synthetic::setup u = synthetic::make_setup(o);
        if (r.bytes) r.bytes(u);
        try {
            load(u);
            ADD_FAILURE() << r.name << ": accepted";
        } catch (const build_error& e) {
            EXPECT_NE(std::string(e.what()).find(r.expected), std::string::npos) << r.name << ": " << e.what();
        }
    }
}

TEST(SetupLink, AVersionTextWithANulIsRefused) {
    // The explicit length 3 keeps the NUL and the b in the view; built from the bare literal it
    // would end after the a.
    EXPECT_THROW(load(synthetic::make_setup(), std::string_view("a\0b", 3)), build_error);
}

}  // namespace
