// The 16550 UART as every stage programs it: register offsets from the I/O base, the bits used, the clock
// that the divisor latch divides, and the PC's standard ports (PC16550D data sheet, section 8).
#pragma once

#include "image/types.h"

constexpr u16 uart_transmit_holding = 0;  // write; DLL while LCR bit 7 is set
constexpr u16 uart_divisor_low = 0;
constexpr u16 uart_interrupt_enable = 1;  // DLM while LCR bit 7 is set
constexpr u16 uart_divisor_high = 1;
constexpr u16 uart_fifo_control = 2;
constexpr u16 uart_line_control = 3;
constexpr u16 uart_modem_control = 4;
constexpr u16 uart_line_status = 5;

constexpr u8 line_control_8n1 = 0x03;
constexpr u8 line_control_divisor_latch = 0x80;
constexpr u8 modem_control_dtr_rts = 0x03;
constexpr u8 fifo_control_enable_clear = 0xc7;  // FIFOs on, both cleared, 14-byte trigger
constexpr u8 line_status_transmit_ready = 0x20;  // transmitter holding register empty

// The divisor latch counts periods of this rate.
constexpr u32 uart_clock_rate = 115200;

constexpr u16 uart_port_com1 = 0x3f8;  // ttyS0
constexpr u16 uart_port_com2 = 0x2f8;  // ttyS1
