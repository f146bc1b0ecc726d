// The early serial console that the extractor and the setup share: the "earlyprintk" and "console" option
// grammar and the 16550 programming, written once over what each stage supplies as Env:
//   static int find_option_value(const char* name, char* buffer, int size);       the stage's option lookup
//   static u8 port_read8(u16 port); static void port_write8(u16 port, u8 value);  its port I/O
//   static u32& serial_base_port();                                              its serial port variable
#pragma once

#include "image/types.h"
#include "image/uart_16550.h"
#include "shared_logic/string_routines.h"

constexpr s32 serial_default_baud = 9600;

// The divisor latch value for a rate: the clock divided by the rate, kept within 1 to 0xffff so that the UART
// runs at the nearest rate it can (a rate above the clock gives 1, one below 2 gives 0xffff). The rate is
// read as unsigned: a negative value stands for a parsed rate of 2^31 or more.
constexpr u16 uart_divisor(s32 baud) {
    const u32 rate = u32(baud);
    if (rate >= uart_clock_rate) return 1;
    if (rate < 2) return 0xffff;
    return u16(uart_clock_rate / rate);
}

// 8 data bits, no parity, one stop bit, no interrupts, FIFOs off, DTR and RTS on, at the divisor of baud;
// the port becomes the stage's serial port.
template <typename Env>
void program_serial_port(u32 port, s32 baud) {
    const u16 base = u16(port);
    Env::port_write8(base + uart_line_control, line_control_8n1);
    Env::port_write8(base + uart_interrupt_enable, 0x00);
    Env::port_write8(base + uart_fifo_control, 0x00);
    Env::port_write8(base + uart_modem_control, modem_control_dtr_rts);

    const u16 divisor = uart_divisor(baud);
    const u8 c = Env::port_read8(base + uart_line_control);
    Env::port_write8(base + uart_line_control, c | line_control_divisor_latch);
    Env::port_write8(base + uart_divisor_low, u8(divisor));
    Env::port_write8(base + uart_divisor_high, u8(divisor >> 8));
    Env::port_write8(base + uart_line_control, c & ~line_control_divisor_latch);

    Env::serial_base_port() = port;
}

namespace serial_console_detail {

inline bool starts_with(const char* text, const char* prefix, u32 n) {
    return string_routines::compare_bounded(text, prefix, n) == 0;
}

inline u64 parse_unsigned(const char* s, const char** end_out, int base) {
    return string_routines::parse_unsigned(s, end_out, base);
}

// Rate that the UART's divisor latch already holds; a latch of 0 means no rate, so the default applies.
template <typename Env>
s32 baud_from_divisor_latch(u16 base) {
    const u8 c = Env::port_read8(base + uart_line_control);
    Env::port_write8(base + uart_line_control, c | line_control_divisor_latch);
    const u8 lo = Env::port_read8(base + uart_divisor_low);
    const u8 hi = Env::port_read8(base + uart_divisor_high);
    Env::port_write8(base + uart_line_control, c);
    const u32 divisor = u32(hi) * 256 + lo;
    return divisor == 0 ? serial_default_baud : s32(uart_clock_rate / divisor);
}

// "earlyprintk=[serial][,0x<port>|,ttyS<n>][,<baud>]"; a value that names no port configures nothing.
template <typename Env>
void serial_from_earlyprintk() {
    char v[32];
    if (Env::find_option_value("earlyprintk", v, sizeof v) <= 0) return;

    u32 port = 0;
    int pos = 0;
    if (starts_with(v, "serial", 6)) {
        port = uart_port_com1;
        pos = 6;
    }
    if (v[pos] == ',') ++pos;

    if (pos == 7 && starts_with(v + 7, "0x", 2)) {
        const char* end;
        port = u32(parse_unsigned(v + 7, &end, 16));
        if (port == 0)
            port = uart_port_com1;  // no digits, or a zero port: the first UART, rate parsed from v + 7
        else
            pos = int(end - v);
    } else if (starts_with(v + pos, "ttyS", 4)) {
        port = v[pos + 4] == '1' ? uart_port_com2 : uart_port_com1;
        pos += 4;
        if (v[pos] != 0) ++pos;
    }

    if (v[pos] == ',') ++pos;
    s32 baud = s32(u32(parse_unsigned(v + pos, nullptr, 0)));
    if (baud == 0) baud = serial_default_baud;

    if (port != 0) program_serial_port<Env>(port, baud);
}

// "console=uart8250,io,<port>[,<baud>]" or "console=uart,io,<port>[,<baud>]". Without a rate, or with one
// that reads as 0, the UART keeps the rate of its divisor latch.
template <typename Env>
void serial_from_console() {
    char v[64];
    if (Env::find_option_value("console", v, sizeof v) <= 0) return;

    const char* port_text;
    if (starts_with(v, "uart8250,io,", 12))
        port_text = v + 12;
    else if (starts_with(v, "uart,io,", 8))
        port_text = v + 8;
    else
        return;

    const char* end;
    const u32 port = u32(parse_unsigned(port_text, &end, 0));
    if (port == 0) return;

    s32 baud = 0;
    if (*end == ',') baud = s32(u32(parse_unsigned(end + 1, nullptr, 0)));
    if (baud == 0) baud = baud_from_divisor_latch<Env>(u16(port));
    program_serial_port<Env>(port, baud);
}

}  // namespace serial_console_detail

// "earlyprintk", and "console" when that configured no port.
template <typename Env>
void serial_console_from_option_values() {
    serial_console_detail::serial_from_earlyprintk<Env>();
    if (Env::serial_base_port() == 0) serial_console_detail::serial_from_console<Env>();
}
