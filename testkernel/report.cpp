// COM1 output of the test kernel: 115200 baud 8N1, polled, and the number formatting of its report.
#include "testkernel/report.h"

#include "image/uart_16550.h"
#include "testkernel/cpu.h"
#include "testkernel/number_text.h"

namespace {

// Sends the report to the serial port one character at a time; strings, numbers and quoted bytes
// all end in put_char. report_open has to run before the first character, as it sets the line
// speed and format. The one shared state is the failure flag, which verdicts set and nothing
// clears.
constexpr u16 com1 = uart_port_com1;

bool failed = false;

}  // namespace

void report_open() {
    port_out8(com1 + uart_interrupt_enable, 0);
    // With the latch bit set, the data and interrupt-enable addresses reach the divisor instead;
    // the later write of the line format clears it again, without which characters would change
    // the speed.
    port_out8(com1 + uart_line_control, line_control_divisor_latch);
    port_out8(com1 + uart_divisor_low, 1);  // divisor 1: 115200 baud
    port_out8(com1 + uart_divisor_high, 0);
    port_out8(com1 + uart_line_control, line_control_8n1);
    port_out8(com1 + uart_fifo_control, fifo_control_enable_clear);
    port_out8(com1 + uart_modem_control, modem_control_dtr_rts);  // no interrupt line
}

void put_char(char c) {
    // The wait is bounded: a port that never turns ready gets the character anyway, so the kernel
    // goes on.
    for (int i = 0; i < 100000; ++i)
        if (port_in8(com1 + uart_line_status) & line_status_transmit_ready) break;
    port_out8(com1 + uart_transmit_holding, static_cast<u8>(c));
}

void put_string(const char* s) {
    while (*s) put_char(*s++);
}

void put_hex(u64 value, int digits) { number_text::hex(put_char, value, digits); }

void put_address(u64 value) { number_text::address(put_char, value); }

void put_decimal(u64 value) { number_text::decimal(put_char, value); }

void put_quoted(const u8* bytes, u64 count) {
    put_char('"');
    for (u64 i = 0; i < count; ++i) {
        const u8 c = bytes[i];
        if (c == '"' || c == '\\') {
            put_char('\\');
            put_char(static_cast<char>(c));
        } else if (c < 0x20 || c > 0x7e) {
            put_string("\\x");
            put_char("0123456789abcdef"[c >> 4]);
            put_char("0123456789abcdef"[c & 0xf]);
        } else {
            put_char(static_cast<char>(c));
        }
    }
    put_char('"');
}

void end_line() { put_string("\r\n"); }

void put_memory_range(u64 base, u64 length, u32 type) {
    put_hex(base, 16);
    put_char(' ');
    put_hex(length, 16);
    put_char(' ');
    put_decimal(type);
}

void begin_line() { put_string("KT: "); }

void put_verdict(bool ok) {
    put_string(ok ? " ok" : " FAIL");
    if (!ok) failed = true;
}

bool any_failure() { return failed; }

// For failures found outside a verdict; prints nothing.
void count_failure() { failed = true; }
