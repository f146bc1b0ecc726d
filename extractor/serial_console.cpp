// The early serial console: reads "earlyprintk" or "console" and programs a 16550 for 8N1 at the rate asked.
#include "extractor/serial_console.h"

#include "runtime/bytes.h"
#include "extractor/globals.h"
#include "extractor/option_lookup.h"
#include "image/uart_16550.h"
#include "platform/port_io.h"

namespace {

constexpr s32 default_baud = 9600;

// Rate that the UART's divisor latch already holds; a latch of 0 means no rate, so the default applies.
s32 baud_from_divisor_latch(u16 base) {
    const u8 c = port_read8(base + uart_line_control);
    port_write8(base + uart_line_control, c | line_control_divisor_latch);
    const u8 lo = port_read8(base + uart_divisor_low);
    const u8 hi = port_read8(base + uart_divisor_high);
    port_write8(base + uart_line_control, c);
    const u32 divisor = u32(hi) * 256 + lo;
    return divisor == 0 ? default_baud : s32(uart_clock_rate / divisor);
}

// "earlyprintk=[serial][,0x<port>|,ttyS<n>][,<baud>]"; a value that names no port configures nothing.
void serial_from_earlyprintk() {
    char v[32];
    if (find_option_value("earlyprintk", v, sizeof v) <= 0) return;

    u32 port = 0;
    int pos = 0;
    if (string_compare_bounded(v, "serial", 6) == 0) {
        port = uart_port_com1;
        pos = 6;
    }
    if (v[pos] == ',') ++pos;

    if (pos == 7 && string_compare_bounded(v + 7, "0x", 2) == 0) {
        const char* end;
        port = u32(parse_unsigned(v + 7, &end, 16));
        if (port == 0)
            port = uart_port_com1;  // no digits, or a zero port: the first UART, rate parsed from v + 7
        else
            pos = int(end - v);
    } else if (string_compare_bounded(v + pos, "ttyS", 4) == 0) {
        port = v[pos + 4] == '1' ? uart_port_com2 : uart_port_com1;
        pos += 4;
        if (v[pos] != 0) ++pos;
    }

    if (v[pos] == ',') ++pos;
    s32 baud = s32(u32(parse_unsigned(v + pos, nullptr, 0)));
    if (baud == 0) baud = default_baud;

    if (port != 0) serial_setup(port, baud);
}

// "console=uart8250,io,<port>[,<baud>]" or "console=uart,io,<port>[,<baud>]". Without a rate, or with one
// that reads as 0, the UART keeps the rate of its divisor latch.
void serial_from_console() {
    char v[64];
    if (find_option_value("console", v, sizeof v) <= 0) return;

    const char* port_text;
    if (string_compare_bounded(v, "uart8250,io,", 12) == 0)
        port_text = v + 12;
    else if (string_compare_bounded(v, "uart,io,", 8) == 0)
        port_text = v + 8;
    else
        return;

    const char* end;
    const u32 port = u32(parse_unsigned(port_text, &end, 0));
    if (port == 0) return;

    s32 baud = 0;
    if (*end == ',') baud = s32(u32(parse_unsigned(end + 1, nullptr, 0)));
    if (baud == 0) baud = baud_from_divisor_latch(u16(port));
    serial_setup(port, baud);
}

}  // namespace

// 8 data bits, no parity, one stop bit, no interrupts, FIFOs off, DTR and RTS on; baud must not be 0.
void serial_setup(u32 port, s32 baud) {
    const u16 base = u16(port);
    port_write8(base + uart_line_control, line_control_8n1);
    port_write8(base + uart_interrupt_enable, 0x00);
    port_write8(base + uart_fifo_control, 0x00);
    port_write8(base + uart_modem_control, modem_control_dtr_rts);

    const s32 divisor = s32(uart_clock_rate) / baud;
    const u8 c = port_read8(base + uart_line_control);
    port_write8(base + uart_line_control, c | line_control_divisor_latch);
    port_write8(base + uart_divisor_low, u8(divisor));
    port_write8(base + uart_divisor_high, u8(divisor >> 8));
    port_write8(base + uart_line_control, c & ~line_control_divisor_latch);

    serial_port_global() = port;
}

void serial_console_from_options() {
    serial_from_earlyprintk();
    if (serial_port_global() == 0) serial_from_console();
}
