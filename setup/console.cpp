// The setup's console: each character through the BIOS teletype and to the serial line; the 16-bit twin of
// extractor/console.cpp, with the same bounded wait for the transmitter.
#include "setup/console.h"

#include "image/uart_16550.h"
#include "platform/port_io.h"
#include "platform/processor.h"
#include "setup/bios_call.h"
#include "setup/serial_console.h"

namespace {

constexpr u8 teletype_output = 0x0e;  // INT 10h AH=0Eh: write a character, advance the cursor
constexpr u32 transmit_ready_polls = 0xffff;

void teletype_put(u8 c) {
    bios_register_block r;
    clear_bios_registers(r);
    r.ah = teletype_output;
    r.al = c;
    r.bx = 7;  // page 0, colour 7 in graphics modes
    r.cx = 1;
    bios_call(bios_video, &r, nullptr);
}

// Waits (boundedly) for the transmitter and sends the byte whether or not it reported ready.
void serial_put(u16 base, u8 c) {
    for (u32 reads = 1; !(port_read8(base + uart_line_status) & line_status_transmit_ready); ++reads) {
        if (reads == transmit_ready_polls) break;
        cpu_pause();
    }
    port_write8(base + uart_transmit_holding, c);
}

void put_on_both(u8 c) {
    teletype_put(c);
    if (serial_base_port != 0) serial_put(u16(serial_base_port), c);
}

}  // namespace

// The carriage return before a line feed goes out from the same frame, not from a second call of this
// routine: the setup's stack is small.
void console_put_char(int ch) {
    if (ch == '\n') put_on_both('\r');
    put_on_both(u8(ch));
}

void console_write(const char* text) {
    for (; *text != 0; ++text) console_put_char(u8(*text));
}
