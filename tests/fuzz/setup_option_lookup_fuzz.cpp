// Fuzz target: the setup's option scans (scan_option_value, scan_option_word and the lookups through the
// block) reading a command line below 1 MiB through a segment of the fake real-mode processor, against the
// word model that the extractor's scans are held to: every read inside the scan window of the address's
// segment, none for an address the setup cannot reach, and the value buffer ending at a guard page.
//
// Input: flags (bit 0: look up through the block; bit 1: the text runs without a NUL to the window's
// end; bit 2: A20 open; bit 3: the address lies beyond 1 MiB), the address (3 bytes, below 1 MiB or that
// far above it), the buffer size, the name's length and bytes, then the command line.
#include <cstddef>
#include <string>

#include "setup/option_lookup.h"
#include "setup/setup_memory.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/option_model.h"
#include "tests/fuzz/real_mode_command_line.h"

namespace {

constexpr u8 value_sentinel = 0xee;

// The value buffer, placed to end at a guard page.
fuzz::guarded_region& value_region() {
    static fuzz::guarded_region region(fuzz::page);
    return region;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz::input_reader in{data, size};
    const u8 flags = in.byte();
    const u32 low = u32(in.byte() | in.byte() << 8 | in.byte() << 16) & highest_real_mode_linear;
    const u32 address = flags & 8 ? low + highest_real_mode_linear + 1 : low;
    const int buffer_size = int(in.byte() % 81) - 4;  // -4 to 76; the setup asks with 32 and 64
    const size_t name_length = in.byte() % 16;
    std::string name;
    for (size_t i = 0; i < name_length; ++i) name.push_back(char(in.byte()));
    name = name.c_str();  // a C string: up to its first NUL
    const std::string text = in.rest();

    real_mode_command_line line{address};
    line.place(text, flags & 2, flags & 4);
    const std::vector<option_model::word> words = line.words();

    const size_t stored = buffer_size > 0 ? size_t(buffer_size) : 0;
    u8* page = value_region().begin();
    std::memset(page, value_sentinel, fuzz::page);
    char* buffer = reinterpret_cast<char*>(value_region().tail(stored));
    option_model::value_lookup expected =
        option_model::option_value(words, name, buffer_size, std::string(stored, char(value_sentinel)));
    int expected_word = name.empty() ? 0 : option_model::option_word(words, name);
    if (!line.reachable()) {
        // No command line: nothing is read and the buffer is not touched.
        expected = {-1, std::string(stored, char(value_sentinel))};
        expected_word = -1;
    }

    int value_result, word_result;
    if (flags & 1) {
        setup_block = boot_parameter_block{};
        setup_block.protocol_header.command_line_address = address;
        setup_block.command_line_address_high = 0x5a5a5a5a;  // the setup reads only the low half
        value_result = find_option_value(name.c_str(), buffer, buffer_size);
        word_result = command_line_has_word(name.c_str()) ? 1 : 0;
        expected_word = expected_word > 0 ? 1 : 0;
    } else {
        value_result = scan_option_value(address, name.c_str(), buffer, buffer_size);
        word_result = scan_option_word(address, name.c_str());
    }
    line.clear();

    const std::string what = "address " + std::to_string(address) + ", '" + name + "'";
    FUZZ_CHECK(line.stray.empty(), what + ": a read outside the scan window: " + line.stray);
    FUZZ_CHECK(line.reachable() || line.reads == 0, what + ": a command line it cannot reach was read");
    FUZZ_CHECK(value_result == expected.result,
               what + ": value " + std::to_string(value_result) + ", model " + std::to_string(expected.result));
    FUZZ_CHECK(std::memcmp(buffer, expected.buffer.data(), stored) == 0, what + ": the value buffer");
    for (const u8* p = page; p < reinterpret_cast<u8*>(buffer); ++p)
        FUZZ_CHECK(*p == value_sentinel, what + ": a byte written before the value buffer");
    FUZZ_CHECK(word_result == expected_word,
               what + ": word " + std::to_string(word_result) + ", model " + std::to_string(expected_word));
    return 0;
}
