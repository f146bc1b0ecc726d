// Fuzz target: the early serial console's "earlyprintk" and "console" grammar over a command line that ends at
// a guard page, on the fake machine, against the grammar model: the port chosen, the exact 16550 programming
// sequence on that port alone, and a divisor the latch can hold.
//
// Input: the UART's line control and divisor latch before the console runs (3 bytes), then the command line.
#include <cstddef>
#include <string>
#include <vector>

#include "extractor/globals.h"
#include "extractor/serial_console.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/option_model.h"
#include "tests/fuzz/uart_model.h"
#include "tests/support/extractor_state.h"

namespace {

fuzz::guarded_region& text_region() {
    static fuzz::guarded_region region(0x10000);
    return region;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz::input_reader in{data, size};
    const u8 lcr = in.byte();
    const u16 latch = in.u16le();
    std::string text = in.rest();
    text = text.c_str();  // the scan ends at the first NUL
    if (text.size() > 0xffff - 16) text.resize(0xffff - 16);

    // The text and its NUL end at the guard page.
    char* line = reinterpret_cast<char*>(text_region().tail(text.size() + 1));
    std::memcpy(line, text.c_str(), text.size() + 1);

    reset_machine();
    extractor_state::reset_globals();
    boot_parameter_block block{};
    block.protocol_header.command_line_address = u32(reinterpret_cast<u64>(line));
    block.command_line_address_high = u32(reinterpret_cast<u64>(line) >> 32);
    boot_block = &block;

    // The model: the options' values as the 32- and 64-byte buffers hold them, then the grammar.
    const std::vector<option_model::word> words =
        option_model::words(reinterpret_cast<const u8*>(line), option_model::window_bytes(reinterpret_cast<u64>(line)));
    const option_model::serial_choice choice = uart_model::choice_of(words);
    uart_model::preset_uarts(u16(choice.port), lcr, latch);

    serial_console_from_options();

    const std::string cmd = "command line '" + text + "'";
    FUZZ_CHECK(serial_base_port == choice.port,
               cmd + ": port " + std::to_string(serial_base_port) + ", model " + std::to_string(choice.port));
    // The divisor written (within 1 to 0xffff) is among the accesses compared.
    uart_model::expected_accesses expected{machine().accesses, {}};
    expected.console(choice);
    const std::string mismatch = expected.mismatch();
    FUZZ_CHECK(mismatch.empty(), cmd + ": " + mismatch);
    boot_block = nullptr;
    return 0;
}
