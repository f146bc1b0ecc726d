// Fuzz target: the command-line option scans (scan_option_value, scan_option_word and their block wrappers)
// against the word model, with the scan window ending at a guard page and the value buffer too.
//
// Input: flags (bits 0-3: the address's offset from its 16-byte base; bit 4: the text runs without a NUL to
// the window's end; bit 5: look up through the block), the buffer size, the name's length and bytes, then the
// command line.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "extractor/globals.h"
#include "extractor/option_lookup.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/option_lookup_query.h"
#include "tests/fuzz/option_model.h"
#include "tests/support/extractor_state.h"

namespace {

constexpr u64 window = 0x10000;  // from the 16-byte aligned base

// The command line's 64 KiB window ends where the guard page begins.
fuzz::guarded_region& text_region() {
    static fuzz::guarded_region region(window);
    return region;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz::input_reader in{data, size};
    const u8 flags = in.byte();
    const option_lookup_fuzz::query q = option_lookup_fuzz::read_query(in);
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
    const option_lookup_fuzz::value_buffer value = option_lookup_fuzz::fresh_value_buffer(q);
    const option_lookup_fuzz::answer expected = option_lookup_fuzz::model_answer(words, q);

    int value_result, word_result;
    if (flags & 0x20) {
        extractor_state::reset_globals();
        boot_parameter_block block{};
        block.protocol_header.command_line_address = u32(address);
        block.command_line_address_high = u32(address >> 32);
        boot_block = &block;
        value_result = find_option_value(q.name.c_str(), value.bytes, q.buffer_size);
        word_result = find_option_word(q.name.c_str());
        boot_block = nullptr;
    } else {
        value_result = scan_option_value(address, q.name.c_str(), value.bytes, q.buffer_size);
        word_result = scan_option_word(address, q.name.c_str());
    }

    // Without a command line nothing is read, and the buffer is not touched.
    FUZZ_CHECK(scan_option_value(0, q.name.c_str(), value.bytes, q.buffer_size) == -1, "no command line");
    FUZZ_CHECK(scan_option_word(0, q.name.c_str()) == -1, "no command line");

    option_lookup_fuzz::check_against(expected, q, value, value_result, word_result, "'" + q.name + "'");
    return 0;
}
