// Fuzz target: the setup's early serial console ("earlyprintk" and "console") over a command line below
// 1 MiB that the setup reads through a segment of the fake real-mode processor, on the fake machine's
// ports, against the grammar model that the extractor's console is held to: the port chosen, the exact
// 16550 programming sequence on that port alone, every read inside the scan window, and no console and
// no read for a command line beyond 1 MiB.
//
// Input: the UART's line control and divisor latch before the console runs (3 bytes), the address (3
// bytes; bit 23 set: that far beyond 1 MiB, else below it), then the command line.
#include <cstddef>
#include <string>
#include <vector>

#include "setup/serial_console.h"
#include "setup/setup_memory.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/option_model.h"
#include "tests/fuzz/real_mode_command_line.h"
#include "tests/fuzz/uart_model.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz::input_reader in{data, size};
    const u8 lcr = in.byte();
    const u16 latch = in.u16le();
    const u32 raw = u32(in.byte() | in.byte() << 8 | in.byte() << 16);
    const u32 low = raw & highest_real_mode_linear;
    const u32 address = raw & 0x800000 ? low + highest_real_mode_linear + 1 : low;
    std::string text = in.rest();
    text = text.c_str();  // the scan ends at the first NUL

    reset_machine();
    real_mode_command_line line{address};
    line.place(text, false, raw & 0x100000);
    setup_block = boot_parameter_block{};
    setup_block.protocol_header.command_line_address = address;
    serial_base_port = 0;

    const option_model::serial_choice choice = uart_model::choice_of(line.words());
    uart_model::preset_uarts(u16(choice.port), lcr, latch);

    serial_console_from_options();
    line.clear();

    const std::string what = "address " + std::to_string(address) + ", command line '" + text + "'";
    FUZZ_CHECK(line.stray.empty(), what + ": a read outside the scan window: " + line.stray);
    FUZZ_CHECK(line.reachable() || line.reads == 0, what + ": a command line it cannot reach was read");
    FUZZ_CHECK(serial_base_port == choice.port,
               what + ": port " + std::to_string(serial_base_port) + ", model " + std::to_string(choice.port));
    uart_model::expected_accesses expected{machine().accesses, {}};
    expected.console(choice);
    const std::string mismatch = expected.mismatch();
    FUZZ_CHECK(mismatch.empty(), what + ": " + mismatch);
    return 0;
}
