// A fake PC for host tests of the extractor: a port recorder with scripted 16550 UARTs and CRT
// controllers, host memory for the text buffers, and a HLT that ends the test's call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "image/types.h"

// Thrown by cpu_halt_forever(): the code under test stopped the processor.
struct halted {};

struct port_access {
    bool is_write;
    u16 port;
    u8 value;
    bool operator==(const port_access&) const = default;
};

// A 16550 at one I/O base (the eight ports base to base + 7).
struct fake_uart {
    u8 lcr = 0, ier = 0, fcr = 0, mcr = 0, dll = 0, dlm = 0;
    std::string transmitted;    // bytes written to the transmit holding register
    // Line status: the transmitter reports ready (bit 5) once this many LSR reads have reported busy;
    // a negative value never reports ready.
    int busy_reads = 0;
    u32 lsr_reads = 0;
};

// A CRT controller at an index port (0x3d4 or 0x3b4) and its data port (index + 1).
struct fake_crt {
    u8 index = 0;
    u8 registers[256] = {};
};

struct fake_machine {
    std::vector<port_access> accesses;  // every port access in order
    std::map<u16, fake_uart> uarts;     // by I/O base (port & ~7)
    fake_crt color_crt, mono_crt;       // 0x3d4/0x3d5 and 0x3b4/0x3b5
    // Physical 0xa0000 to 0xfffff (text buffers at 0xb0000 and 0xb8000), filled with 0xcc.
    std::vector<u8> legacy_video;
    u32 pauses = 0;
    u32 halts = 0;

    fake_uart& uart(u16 base) { return uarts[base]; }
    // Port writes only, in order, optionally restricted to one range of ports.
    std::vector<port_access> writes(u16 first = 0, u16 last = 0xffff) const;
    u8* text_buffer(u64 physical_address);
};

// The machine that the seam functions act on; reset_machine() gives a fresh one.
fake_machine& machine();
void reset_machine();

constexpr u64 legacy_video_base = 0xa0000;
constexpr u64 legacy_video_end = 0x100000;
