// The header image values, read back as the bytes a loader sees at file offsets 0x1f1 to 0x267, against
// the boot protocol's table written out here on its own (offsets, widths and values as literals).
#include <gtest/gtest.h>

#include <cstring>

#include "image/boot_parameter_block.h"
#include "image/header_values.h"

namespace {

// Separates the fields checked against a protocol constant from those that must still read 0
// because the build fills them in later. The comparison is the same for both; the distinction only
// adds a hint to the failure message.
enum class filled_by { image_values, builder };

struct protocol_field {
    const char* name;
    // Counted from the start of the image file and equally from the start of boot_parameter_block,
    // which is why the value test can add it to the block's address.
    u32 offset;
    // In bytes, at most 8, because the field is copied into a u64.
    u32 width;
    u64 value;  // the image value; 0 for the fields the image builder fills from the build's sizes
    filled_by by;
};

constexpr filled_by values = filled_by::image_values;
constexpr filled_by builder = filled_by::builder;

// Every field of the header, in file order.
constexpr protocol_field protocol_table[] = {
    {"setup_sector_count", 0x1f1, 1, 0x1b, values},
    {"header_word_1f2", 0x1f2, 2, 1, values},
    {"protected_part_paragraphs", 0x1f4, 4, 0, builder},
    {"reserved_1f8", 0x1f8, 2, 0, values},
    {"video_mode_request", 0x1fa, 2, 0xffff, values},
    {"header_word_1fc", 0x1fc, 2, 0, values},
    {"boot_signature", 0x1fe, 2, 0xaa55, values},
    {"setup_entry_jump", 0x200, 2, 0x66eb, values},  // the bytes EB 66
    {"header_magic", 0x202, 4, 0x53726448, values},  // "HdrS"
    {"protocol_version", 0x206, 2, 0x020d, values},
    {"real_mode_exit_hook", 0x208, 4, 0, values},
    {"header_word_20c", 0x20c, 2, 0x1000, values},
    {"version_string_offset", 0x20e, 2, 0, builder},
    {"header_byte_210", 0x210, 1, 0, values},
    {"startup_flags", 0x211, 1, 0x01, values},
    {"legacy_command_line_bound", 0x212, 2, 0x8000, values},
    {"protected_entry_address", 0x214, 4, 0x100000, values},
    {"initrd_address", 0x218, 4, 0, values},
    {"initrd_size", 0x21c, 4, 0, values},
    {"reserved_220", 0x220, 4, 0, values},
    {"setup_heap_end", 0x224, 2, 0, builder},
    {"header_byte_226", 0x226, 1, 0, values},
    {"header_byte_227", 0x227, 1, 0, values},
    {"command_line_address", 0x228, 4, 0, values},
    {"initrd_highest_address", 0x22c, 4, 0x7fffffff, values},
    {"load_alignment", 0x230, 4, 0x200000, values},
    {"header_byte_234", 0x234, 1, 1, values},
    {"header_byte_235", 0x235, 1, 0x15, values},
    {"image_capabilities", 0x236, 2, 0x1f, values},
    {"header_word_238", 0x238, 4, 0x7ff, values},
    {"header_word_23c", 0x23c, 4, 0, values},
    {"header_quad_240", 0x240, 8, 0, values},
    {"payload_start", 0x248, 4, 0, builder},
    {"payload_bytes", 0x24c, 4, 0, builder},
    {"linked_record_list", 0x250, 8, 0, values},
    {"preferred_load_address", 0x258, 8, 0x1000000, values},
    {"memory_needed", 0x260, 4, 0, builder},
    {"firmware_entry_offset", 0x264, 4, 0x190, values},
};

// Carries the end of one row to the start of the next: 0x1f1 + 1 = 0x1f2, then 0x1f2 + 2 = 0x1f4.
// A gap, an overlap or a row out of order fails with the field's name.
TEST(HeaderImageValues, TheTableCoversTheHeaderWithoutGaps) {
    u32 next = 0x1f1;
    for (const auto& f : protocol_table) {
        EXPECT_EQ(f.offset, next) << f.name;
        // Continues from the row's own offset, so one missing row does not make all later rows
        // fail too.
        next = f.offset + f.width;
    }
    EXPECT_EQ(next, 0x268u);
    EXPECT_EQ(protocol_header_offset, 0x1f1u);
    // 0x77 bytes, the sum of the widths, so the struct has to be packed: a padding byte after the
    // one-byte first field would already break this.
    EXPECT_EQ(sizeof(boot_protocol_header), 0x268u - 0x1f1u);
}

TEST(HeaderImageValues, EveryFieldHoldsItsValueAtItsOffset) {
    boot_parameter_block block{};
    // Going through the block also checks where protocol_header sits in it, not just the layout
    // inside the header.
    block.protocol_header = header_image_values();
    const auto* bytes = reinterpret_cast<const u8*>(&block);
    for (const auto& f : protocol_table) {
        u64 value = 0;
        // The copy fills the low bytes of a zeroed u64, which gives the field's value on a
        // little-endian host: 48 64 72 53 at 0x202 becomes 0x53726448. It also copes with fields
        // that are not naturally aligned, such as that one.
        std::memcpy(&value, bytes + f.offset, f.width);
        EXPECT_EQ(value, f.value) << f.name << " at 0x" << std::hex << f.offset
                                  << (f.by == builder ? " (left 0 for the image builder)" : "");
    }
}

TEST(HeaderImageValues, MagicAndVersionAreTheProtocols) {
    EXPECT_EQ(std::memcmp(boot_protocol_magic, "HdrS", 4), 0);
    // Major number in the high byte, minor in the low one: protocol 2.13.
    EXPECT_EQ(boot_protocol_version, 0x020d);
}

TEST(HeaderImageValues, SetupEntryJumpLandsOnTheSetupEntry) {
    const boot_protocol_header h = header_image_values();
    // Asserted first, since the second byte is a displacement only if the first is the short jump
    // opcode.
    ASSERT_EQ(h.setup_entry_jump[0], 0xeb);  // short jump, displacement from the next byte
    // 0x202 + 0x66 = 0x268, the first byte after the header, where the table above ends.
    EXPECT_EQ(0x202 + h.setup_entry_jump[1], 0x268);
}

// Pins the constants to literals, so a changed definition fails here. Bit 0x01 is the one the
// image carries in startup_flags, and 0x02 is among the bits of its image_capabilities, 0x1f.
TEST(HeaderImageValues, FlagAndCapabilityBits) {
    EXPECT_EQ(startup_flag_image_bit0, 0x01);
    EXPECT_EQ(startup_flag_bit1, 0x02);
    EXPECT_EQ(startup_flag_keep_segments, 0x40);
    EXPECT_EQ(startup_flag_heap_end_valid, 0x80);
    EXPECT_EQ(image_capability_initrd_above_ceiling, 0x02);
    EXPECT_EQ(legacy_command_line_signature, 0xa33f);
    EXPECT_EQ(legacy_command_line_signature_offset, 0x20u);
    EXPECT_EQ(legacy_command_line_offset_offset, 0x22u);
}

}  // namespace
