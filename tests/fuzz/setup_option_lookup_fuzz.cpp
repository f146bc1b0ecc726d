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
#include <vector>

#include "setup/option_lookup.h"
#include "setup/setup_memory.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/option_lookup_query.h"
#include "tests/fuzz/option_model.h"
#include "tests/fuzz/real_mode_command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz::input_reader in{data, size};
    const u8 flags = in.byte();
    const u32 low = u32(in.byte() | in.byte() << 8 | in.byte() << 16) & highest_real_mode_linear;
    const u32 address = flags & 8 ? low + highest_real_mode_linear + 1 : low;
    const option_lookup_fuzz::query q = option_lookup_fuzz::read_query(in);
    const std::string text = in.rest();

    real_mode_command_line line{address};
    line.place(text, flags & 2, flags & 4);
    const std::vector<option_model::word> words = line.words();

    const option_lookup_fuzz::value_buffer value = option_lookup_fuzz::fresh_value_buffer(q);
    option_lookup_fuzz::answer expected = option_lookup_fuzz::model_answer(words, q);
    if (!line.reachable()) {
        // No command line: nothing is read and the buffer is not touched.
        expected = {{-1, std::string(q.stored(), char(option_lookup_fuzz::value_sentinel))}, -1};
    }

    int value_result, word_result;
    if (flags & 1) {
        setup_block = boot_parameter_block{};
        setup_block.protocol_header.command_line_address = address;
        setup_block.command_line_address_high = 0x5a5a5a5a;  // the setup reads only the low half
        value_result = find_option_value(q.name.c_str(), value.bytes, q.buffer_size);
        word_result = command_line_has_word(q.name.c_str()) ? 1 : 0;
        expected.word = expected.word > 0 ? 1 : 0;
    } else {
        value_result = scan_option_value(address, q.name.c_str(), value.bytes, q.buffer_size);
        word_result = scan_option_word(address, q.name.c_str());
    }
    line.clear();

    const std::string what = "address " + std::to_string(address) + ", '" + q.name + "'";
    FUZZ_CHECK(line.stray.empty(), what + ": a read outside the scan window: " + line.stray);
    FUZZ_CHECK(line.reachable() || line.reads == 0, what + ": a command line it cannot reach was read");
    option_lookup_fuzz::check_against(expected, q, value, value_result, word_result, what);
    return 0;
}
