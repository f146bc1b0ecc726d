// A fake display adapter, keyboard and clock for the setup's video tests, installed on the fake BIOS and the
// fake machine's ports: the INT 10h mode set, fonts, EGA/VGA identification and VBE functions, the VGA
// registers (miscellaneous output, attribute and graphics controllers, a CRT controller with the
// protection of registers 0-7), the text buffer and the BIOS data area in the real-mode memory, INT 16h
// keys that arrive as the clock goes on, and INT 1Ah's seconds.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "image/types.h"

enum class adapter_kind { cga, ega, vga };

// A BIOS mode that AH=00h can set.
struct fake_bios_mode {
    u16 columns = 80;
    u16 rows = 25;  // text modes; graphics modes report their character grid
    bool graphics = false;
    u8 cursor_low_after_set = 0;  // CRT register 0Fh after the switch (a text mode reads 0)
    // The attribute controller's mode control and the graphics controller's miscellaneous register
    // after the switch, when not what the kind of mode gives.
    int attribute_mode_control = -1;
    int graphics_miscellaneous = -1;
};

// A VBE mode that 4F01h describes and 4F02h sets.
struct fake_vbe_mode {
    u16 attributes = 0x0f;  // supported, optional information, TTY output, colour; bit 4 = graphics
    u16 columns = 132;
    u16 rows = 43;
};

// A key that enters the keyboard buffer once the clock's seconds have changed at_change times.
struct typed_key {
    u32 at_change;
    u16 key;  // scan code << 8 | character code
};

struct fake_crtc_state {
    u8 index = 0;
    u8 registers[0x19] = {};
};

struct fake_video {
    adapter_kind kind = adapter_kind::vga;
    u16 ega_info = 0x0003;  // BX of AX=1200h BL=10h: colour, 256 KiB
    std::map<u8, fake_bios_mode> modes;
    u16 scan_lines = 400;   // of the text modes (AX=1201h BL=30h selects them for the next mode sets)
    u8 font_height = 16;

    // VGA registers.
    u8 misc_output = 0x67;
    u8 attribute_index = 0;
    bool attribute_expects_data = false;
    u8 attribute_registers[0x20] = {};
    u8 graphics_index = 0;
    u8 graphics_registers[0x10] = {};
    fake_crtc_state crtc;
    std::vector<std::pair<u16, u16>> word_writes;  // every 16-bit OUT: port, value

    // VBE.
    bool vbe_present = true;
    u16 vbe_version = 0x0300;
    u16 vbe_list_segment = 0xc000, vbe_list_offset = 0x0200;
    std::vector<u16> vbe_list;       // written to vbe_list_segment:vbe_list_offset at 4F00h
    bool vbe_list_terminated = true;  // a 0xffff after vbe_list
    std::map<u16, fake_vbe_mode> vbe_modes;
    bool vbe_set_fails = false;
    int vbe_current = -1;
    std::vector<bool> mode_info_zeroed;  // per 4F01h call: the buffer held only zeros
    bool controller_info_zeroed = false;  // the first four bytes at the last 4F00h

    // Keyboard and clock.
    std::deque<typed_key> typed;
    std::deque<u16> buffer;  // keys waiting in the BIOS buffer
    u8 seconds = 0x55;       // BCD
    bool clock_stopped = false;
    u32 clock_reads_per_change = 3;
    u32 clock_reads = 0;
    u32 clock_changes = 0;
    u32 key_polls = 0;

    // Types text once the clock has changed at_change times: '\r' is Enter, '\b' backspace.
    void type(const std::string& text, u32 at_change = 1);
    // The characters of the text screen's row (no attributes), at segment 0xb800 or 0xb000.
    std::string screen_row(u32 row, u32 columns = 80, u32 segment = 0xb800) const;
    u16 cell(u32 index, u32 segment = 0xb800) const;
    // The CRT controller's vertical display end (registers 12h and 07h).
    u32 vertical_display_end() const;
    // Sets a BIOS mode as INT 10h AH=00h does.
    void set_mode(u8 mode);
};

fake_video& video();
// A fresh adapter of the kind in mode 3 with a clear screen, installed on the fake BIOS and machine
// (call after reset_bios and reset_machine).
void install_fake_video(adapter_kind kind = adapter_kind::vga);
