// A fake PC for host tests of the extractor and the EFI stub: a port recorder with scripted 16550 UARTs and
// CRT controllers, host memory for the text buffers and for physical ranges that a test maps, a HLT that
// ends the test's call, and a record of CLI and LGDT.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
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

// The 8042 keyboard controller at ports 0x60 (data) and 0x64 (status and command), as far as the A20
// sequence uses it: a status that can read busy or absent, an output buffer, and the output port that
// command 0xd1 writes (bit 1 gates A20).
struct fake_keyboard_controller {
    bool present = true;            // absent: every status read gives 0xff
    int busy_reads = 0;             // after each write the input buffer reads full this many times; -1: for ever
    bool obeys_output_port = true;  // false: the output port write leaves A20 as it was
    std::deque<u8> output;          // bytes waiting in the output buffer (status bit 0)
    u8 output_port = 0xdd;          // A20 (bit 1) closed
    u8 command = 0;                 // the last command byte
    int busy_left = 0;
    u32 status_reads = 0;
    u32 data_reads = 0;
};

struct fake_machine {
    std::vector<port_access> accesses;  // every port access in order (delay-port writes are only counted)
    bool record_accesses = true;        // off: long polling runs record nothing
    std::map<u16, fake_uart> uarts;     // by I/O base (port & ~7)
    fake_crt color_crt, mono_crt;       // 0x3d4/0x3d5 and 0x3b4/0x3b5
    // Physical 0xa0000 to 0xfffff (text buffers at 0xb0000 and 0xb8000), filled with 0xcc.
    std::vector<u8> legacy_video;
    u32 pauses = 0;
    u32 halts = 0;
    u32 delay_writes = 0;  // writes to port 0x80

    // The A20 gate: open when the firmware, the 8042's output port or port 0x92 opened it, unless stuck.
    fake_keyboard_controller kbc;
    u8 system_control_a = 0;               // port 0x92
    bool system_control_a_gates_a20 = true;
    bool firmware_opens_a20 = false;       // INT 15h AX=2401h works (set by the fake BIOS)
    bool a20_by_firmware = false;
    bool a20_stuck_closed = false;
    bool a20_open() const;
    // Ports that only record what they get: CMOS index, interrupt controller masks, coprocessor ports.
    std::map<u16, u8> plain_ports;
    // Host memory standing in for physical ranges, by base address (see map_physical).
    std::map<u64, std::vector<u8>> physical_ranges;
    // Processor events in order: "cli" and "lgdt" (with the register image's address in loaded_tables).
    std::vector<std::string> processor_events;
    std::vector<u64> loaded_tables;
    // A device model a test adds (the VGA of the setup's video tests): it sees every port access first
    // (recorded as usual) and returns true for the ports it answers.
    std::function<bool(u16 port, u8 value)> device_write;
    std::function<bool(u16 port, u8& value)> device_read;

    fake_uart& uart(u16 base) { return uarts[base]; }
    // Port writes only, in order, optionally restricted to one range of ports.
    std::vector<port_access> writes(u16 first = 0, u16 last = 0xffff) const;
    u8* text_buffer(u64 physical_address);
    // Backs the physical range [base, base + size) with zeroed host memory; ranges must not overlap.
    u8* map_physical(u64 base, u64 size);
    // The mapped range holding address, or null.
    const std::pair<const u64, std::vector<u8>>* mapped_range(u64 address) const;
};

// The machine that the seam functions act on; reset_machine() gives a fresh one.
fake_machine& machine();
void reset_machine();

constexpr u64 legacy_video_base = 0xa0000;
constexpr u64 legacy_video_end = 0x100000;
