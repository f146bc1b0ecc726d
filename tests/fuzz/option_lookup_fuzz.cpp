// Fuzz target: the command-line option scans (scan_option_value, scan_option_word and their block wrappers)
// against the word model, with the scan window ending at a guard page and the value buffer too.
//
// Input: flags (bits 0-3: the address's offset from its 16-byte base; bit 4: the text runs without a NUL to
// the window's end; bit 5: look up through the block), the buffer size, the name's length and bytes, then the
// command line.
#include <cstddef>
#include <string>

#include "extractor/globals.h"
#include "extractor/option_lookup.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/option_model.h"
#include "tests/support/extractor_state.h"

namespace {

constexpr u64 window = 0x10000;  // from the 16-byte aligned base
constexpr u8 value_sentinel = 0xee;

// The command line's 64 KiB window ends where the guard page begins.
fuzz::guarded_region& text_region() {
    static fuzz::guarded_region region(window);
    return region;
}

// The value buffer, placed to end at a guard page.
fuzz::guarded_region& value_region() {
    static fuzz::guarded_region region(fuzz::page);
    return region;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz::input_reader in{data, size};
    const u8 flags = in.byte();
    const int buffer_size = int(in.byte() % 81) - 4;  // -4 to 76; the extractor asks with 32 and 64
    const size_t name_length = in.byte() % 16;
    std::string name;
    for (size_t i = 0; i < name_length; ++i) name.push_back(char(in.byte()));
    name = name.c_str();  // a C string: up to its first NUL
    std::string text = in.rest();

    u8* base = text_region().begin();
    const u64 address = reinterpret_cast<u64>(base) + (flags & 15);
    u8* line = base + (flags & 15);
    const size_t room = option_model::window_bytes(address);
    if (text.size() > room - 1) text.resize(room - 1);
    std::memcpy(line, text.data(), text.size());
    if (flags & 0x10) {
        // No NUL at all: every byte up to the window's last one is text, and the next one is the guard page.
        for (size_t i = text.size(); i < room; ++i) line[i] = u8('a' + i % 26);
    } else {
        line[text.size()] = 0;
    }

    const std::vector<option_model::word> words = option_model::words(line, room);

    // The value buffer ends at the guard page; the bytes before it in the page must stay as they were.
    const size_t stored = buffer_size > 0 ? size_t(buffer_size) : 0;
    u8* page = value_region().begin();
    std::memset(page, value_sentinel, fuzz::page);
    char* buffer = reinterpret_cast<char*>(value_region().tail(stored));
    const option_model::value_lookup expected =
        option_model::option_value(words, name, buffer_size, std::string(stored, char(value_sentinel)));
    const int expected_word = name.empty() ? 0 : option_model::option_word(words, name);

    int value_result, word_result;
    if (flags & 0x20) {
        extractor_state::reset_globals();
        boot_parameter_block block{};
        block.protocol_header.command_line_address = u32(address);
        block.command_line_address_high = u32(address >> 32);
        boot_block = &block;
        value_result = find_option_value(name.c_str(), buffer, buffer_size);
        word_result = find_option_word(name.c_str());
        boot_block = nullptr;
    } else {
        value_result = scan_option_value(address, name.c_str(), buffer, buffer_size);
        word_result = scan_option_word(address, name.c_str());
    }

    // Without a command line nothing is read, and the buffer is not touched.
    FUZZ_CHECK(scan_option_value(0, name.c_str(), buffer, buffer_size) == -1, "no command line");
    FUZZ_CHECK(scan_option_word(0, name.c_str()) == -1, "no command line");

    FUZZ_CHECK(value_result == expected.result,
               "value of '" + name + "': " + std::to_string(value_result) + ", model " + std::to_string(expected.result));
    FUZZ_CHECK(std::memcmp(buffer, expected.buffer.data(), stored) == 0, "value buffer of '" + name + "'");
    for (const u8* p = page; p < reinterpret_cast<u8*>(buffer); ++p)
        FUZZ_CHECK(*p == value_sentinel, "a byte written before the value buffer");
    FUZZ_CHECK(word_result == expected_word,
               "word '" + name + "': " + std::to_string(word_result) + ", model " + std::to_string(expected_word));
    return 0;
}
