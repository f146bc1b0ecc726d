// The fake display adapter, keyboard and clock of the setup's video tests.
#include "tests/fakes/fake_video.h"

#include <cstring>
#include <stdexcept>

#include "image/x86.h"
#include "platform/port_io.h"
#include "tests/fakes/fake_bios.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/fake_real_mode.h"

namespace {

// Owned here and replaced at each install, so a reference kept from video() dangles after the next
// install_fake_video. The BIOS handlers and port hooks call video() each time they run instead of
// holding the adapter, which lets them reach whichever one is current.
fake_video* current = nullptr;

constexpr u32 text_window_bytes = 0x8000;
// The counts checked against it run from the install, not from the start of one wait, so a test's
// separate waits add up.
constexpr u32 poll_limit = 20'000'000;  // a wait that polls this often never ends

void set_carry(bios_register_block& r, bool carry) {
    r.eflags = carry ? (r.eflags | eflags_carry) : (r.eflags & ~eflags_carry);
}

// Keeps both digits decimal: 0x55 gives 0x56, 0x19 gives 0x20, and 0x59 wraps to 0 with no carry
// into the minutes.
u8 bcd_increment(u8 v) {
    if (v == 0x59) return 0;
    return (v & 0x0f) == 9 ? u8((v & 0xf0) + 0x10) : u8(v + 1);
}

void store16(u32 linear, u16 v) { real_mode().store(linear, &v, 2); }

// Bit 0 of the miscellaneous output selects the address, so a write to port 0x3c2 moves the CRT
// controller at once.
u16 crtc_index_port(const fake_video& v) { return v.misc_output & 1 ? 0x3d4 : 0x3b4; }

// The value has ten bits: the low eight go to register 12h, bit 8 to bit 1 of register 07h and bit
// 9 to its bit 6. For 399 (0x18f) register 12h gets 0x8f, and an overflow of 0x1d becomes 0x1f. It
// stores straight into the array, so the write protection that write_port applies does not stop
// it.
void set_vertical_display_end(fake_video& v, u32 end) {
    v.crtc.registers[0x12] = u8(end);
    u8& overflow = v.crtc.registers[0x07];
    overflow = u8((overflow & ~0x42) | (end >> 8 & 1) << 1 | (end >> 9 & 1) << 6);
}

void write_bios_data(u16 columns, u16 rows, u16 height) {
    store16(0x44a, columns);
    real_mode().memory[0x484] = u8(rows - 1);
    store16(0x485, height);
}

// A ROM font load: the rows that fit the vertical display end, and the display end made a whole number of
// character rows, as a VGA BIOS recomputes them.
void load_font(fake_video& v, u8 height) {
    v.font_height = height;
    const u32 rows = (v.vertical_display_end() + 1) / height;
    // With 400 lines and a 14-line font, 28 rows fit and the display end becomes 391. The next
    // load starts from that shortened end: an 8-line font then gets 49 rows, not the 50 it gets
    // after a fresh mode set.
    set_vertical_display_end(v, rows * height - 1);
    write_bios_data(bios().video_columns, u16(rows), height);
}

void deliver_keys(fake_video& v) {
    // Only the front of the queue is looked at, so a key waits behind an earlier one with a larger
    // at_change even when its own time has come.
    while (!v.typed.empty() && v.typed.front().at_change <= v.clock_changes) {
        v.buffer.push_back(v.typed.front().key);
        v.typed.pop_front();
    }
}

bool all_zero(const u8* p, u32 n) {
    for (u32 i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

void serve_video(fake_bios& b) {
    b.serve_ah(0x10, 0x00, [](bios_register_block& r) { video().set_mode(r.al); });
    b.serve_ah(0x10, 0x01, [&b](bios_register_block& r) {
        b.cursor_start_line = r.ch;
        b.cursor_end_line = r.cl;
    });
    b.serve_ah(0x10, 0x11, [](bios_register_block& r) {
        fake_video& v = video();
        // Returning with the registers untouched is how an adapter without the service shows
        // itself to the caller.
        if (v.kind == adapter_kind::cga) return;
        if (r.al == 0x11) load_font(v, 14);
        if (r.al == 0x12) load_font(v, 8);
        if (r.al == 0x14) load_font(v, 16);
    });
    b.serve_ah(0x10, 0x12, [](bios_register_block& r) {
        fake_video& v = video();
        if (v.kind == adapter_kind::cga) return;  // no EGA services: BL comes back as it went
        if (r.bl == 0x10) {
            r.bx = v.ega_info;
            r.cx = 0x0009;
        } else if (r.bl == 0x30 && v.kind == adapter_kind::vga) {
            // Only recorded here; the display changes when set_mode next sets a text mode.
            v.scan_lines = r.al == 0 ? 200 : r.al == 1 ? 350 : 400;
            r.al = 0x12;
        } else if (r.bl == 0x34 || r.bl == 0x20) {
            r.al = 0x12;
        }
    });
    b.serve(0x10, 0x1a00, [](bios_register_block& r) {
        // AL then stays 0 as the caller sent it, instead of the 0x1a that reports the function as
        // supported.
        if (video().kind != adapter_kind::vga) return;
        r.al = 0x1a;
        r.bx = 0x0008;  // VGA with a colour display
    });

    b.serve(0x10, 0x4f00, [](bios_register_block& r) {
        fake_video& v = video();
        u8* info = static_cast<u8*>(near_pointer(r.di));
        // Must be sampled before the memset below wipes what the caller left in the buffer.
        v.controller_info_zeroed = all_zero(info, 4);
        if (!v.vbe_present) return;
        std::memset(info, 0, 256);
        std::memcpy(info, "VESA", 4);
        std::memcpy(info + 4, &v.vbe_version, 2);
        std::memcpy(info + 0x0e, &v.vbe_list_offset, 2);
        std::memcpy(info + 0x10, &v.vbe_list_segment, 2);
        const u32 list = u32(v.vbe_list_segment) * 16 + v.vbe_list_offset;
        for (u32 i = 0; i < v.vbe_list.size(); ++i) store16(list + 2 * i, v.vbe_list[i]);
        // Without the terminator a reader runs on into whatever the memory after the list holds.
        if (v.vbe_list_terminated) store16(list + 2 * u32(v.vbe_list.size()), 0xffff);
        r.ax = 0x004f;
    });
    b.serve(0x10, 0x4f01, [](bios_register_block& r) {
        fake_video& v = video();
        u8* info = static_cast<u8*>(near_pointer(r.di));
        // Recorded before the lookup, so calls that fail get an entry too. The fake does not clear
        // the buffer, so fields left by the previous call count as non-zero.
        v.mode_info_zeroed.push_back(all_zero(info, 256));
        const auto mode = v.vbe_modes.find(r.cx);
        if (!v.vbe_present || mode == v.vbe_modes.end()) {
            // AL = 0x4f says the function exists, AH = 1 that the call failed.
            r.ax = 0x014f;
            return;
        }
        std::memcpy(info, &mode->second.attributes, 2);
        std::memcpy(info + 0x12, &mode->second.columns, 2);
        std::memcpy(info + 0x14, &mode->second.rows, 2);
        r.ax = 0x004f;
    });
    b.serve(0x10, 0x4f02, [&b](bios_register_block& r) {
        fake_video& v = video();
        // Drops the flag bits above the mode number, so 0x8109 selects 0x109. The screen is
        // cleared below even when bit 15 asks to keep it.
        const auto mode = v.vbe_modes.find(r.bx & 0x1ff);
        if (!v.vbe_present || v.vbe_set_fails || mode == v.vbe_modes.end()) {
            r.ax = 0x014f;
            return;
        }
        v.vbe_current = r.bx & 0x1ff;
        b.video_mode = u8(r.bx);
        b.video_columns = u8(mode->second.columns);
        write_bios_data(mode->second.columns, mode->second.rows, 16);
        for (u32 i = 0; i < text_window_bytes; i += 2) store16(0xb8000 + i, 0x0720);
        r.ax = 0x004f;
    });

    b.serve_ah(0x16, 0x01, [](bios_register_block& r) {
        fake_video& v = video();
        // Polling does not advance the clock; only INT 1Ah does. A loop that polls for a key due
        // later without reading the clock ends here.
        if (++v.key_polls > poll_limit) throw std::runtime_error("the keyboard is polled for ever");
        deliver_keys(v);
        if (v.buffer.empty()) {
            r.eflags |= eflags_zero;
        } else {
            r.eflags &= ~eflags_zero;
            // The key stays in the buffer; only AH=00h removes it.
            r.ax = v.buffer.front();
        }
    });
    b.serve_ah(0x16, 0x00, [](bios_register_block& r) {
        fake_video& v = video();
        deliver_keys(v);
        // The key is handed over before its time, and clock_changes stays as it is.
        if (v.buffer.empty() && !v.typed.empty()) {  // the read waits until the next key comes
            v.buffer.push_back(v.typed.front().key);
            v.typed.pop_front();
        }
        if (v.buffer.empty()) throw std::runtime_error("a key is read but none is ever typed");
        r.ax = v.buffer.front();
        v.buffer.pop_front();
    });
    b.serve_ah(0x1a, 0x02, [](bios_register_block& r) {
        fake_video& v = video();
        if (++v.clock_reads > poll_limit) throw std::runtime_error("the clock is read for ever");
        // With the default of 3, reads 3, 6 and 9 change the seconds. clock_reads_per_change must
        // not be 0 unless the clock is stopped, because the test of clock_stopped comes first and
        // skips the division.
        if (!v.clock_stopped && v.clock_reads % v.clock_reads_per_change == 0) {
            v.seconds = bcd_increment(v.seconds);
            ++v.clock_changes;
            deliver_keys(v);
        }
        r.ch = 0x12;
        r.cl = 0x34;
        r.dh = v.seconds;
        r.dl = 0;
        set_carry(r, false);
    });
}

bool write_port(u16 port, u8 value) {
    fake_video& v = video();
    if (v.kind == adapter_kind::cga) return false;
    switch (port) {
        case 0x3c2: v.misc_output = value; return true;
        case 0x3c0:
            // One port takes index and data in turn. Reading 0x3da or 0x3ba makes the next write
            // an index again, and the 0x1f mask keeps that index inside the array.
            if (v.attribute_expects_data)
                v.attribute_registers[v.attribute_index] = value;
            else
                v.attribute_index = value & 0x1f;
            v.attribute_expects_data = !v.attribute_expects_data;
            return true;
        case 0x3ce: v.graphics_index = value & 0x0f; return true;
        case 0x3cf: v.graphics_registers[v.graphics_index] = value; return true;
        default: break;
    }
    const u16 crtc = crtc_index_port(v);
    if (port == crtc) {
        v.crtc.index = value;
        return true;
    }
    if (port == crtc + 1) {
        const u8 index = v.crtc.index;
        if (index >= sizeof v.crtc.registers) return true;
        // Bit 7 of register 11h locks registers 0 to 7, and set_mode leaves it set, so a caller
        // must clear it before changing them. While locked, writing 0 to a register 7 of 0x1f
        // gives 0x0f.
        const bool protected_index = index <= 7 && (v.crtc.registers[0x11] & 0x80);
        if (!protected_index)
            v.crtc.registers[index] = value;
        else if (index == 7)  // the line compare bit stays writable
            v.crtc.registers[7] = u8((v.crtc.registers[7] & ~0x10) | (value & 0x10));
        return true;
    }
    return false;
}

bool read_port(u16 port, u8& value) {
    fake_video& v = video();
    if (v.kind == adapter_kind::cga) return false;
    switch (port) {
        case 0x3cc: value = v.misc_output; return true;
        case 0x3c1: value = v.attribute_registers[v.attribute_index]; return true;
        case 0x3cf: value = v.graphics_registers[v.graphics_index]; return true;
        case 0x3da:
        case 0x3ba:
            v.attribute_expects_data = false;
            value = 0;
            return true;
        default: break;
    }
    const u16 crtc = crtc_index_port(v);
    if (port == crtc) {
        value = v.crtc.index;
        return true;
    }
    if (port == crtc + 1) {
        value = v.crtc.index < sizeof v.crtc.registers ? v.crtc.registers[v.crtc.index] : 0xff;
        return true;
    }
    return false;
}

}  // namespace

// The low byte goes first, so one OUT to an index port sets index and then data: 0x0c11 to 0x3d4
// selects register 11h and writes 0x0c, which lifts the lock.
void port_write16(u16 port, u16 value) {
    if (current) current->word_writes.push_back({port, value});
    port_write8(port, u8(value));
    port_write8(u16(port + 1), u8(value >> 8));
}

fake_video& video() {
    if (!current) throw std::logic_error("install_fake_video first");
    return *current;
}

void install_fake_video(adapter_kind kind) {
    delete current;
    current = new fake_video;
    fake_video& v = *current;
    v.kind = kind;
    for (u8 m : {0, 1}) v.modes[m] = {40, 25, false, 0};
    for (u8 m : {2, 3, 7}) v.modes[m] = {80, 25, false, 0};
    for (u8 m : {4, 5}) v.modes[m] = {40, 25, true, 0};
    v.modes[6] = {80, 25, true, 0};
    // Each kind adds to the modes of the one before; set_mode ignores numbers missing from the
    // map.
    if (kind != adapter_kind::cga) {
        for (u8 m : {0x0d, 0x13}) v.modes[m] = {40, 25, true, 0};
        for (u8 m : {0x0e, 0x0f, 0x10}) v.modes[m] = {80, 25, true, 0};
    }
    if (kind == adapter_kind::vga) {
        for (u8 m : {0x11, 0x12}) v.modes[m] = {80, 30, true, 0};
    }
    v.scan_lines = kind == adapter_kind::vga ? 400 : kind == adapter_kind::ega ? 350 : 200;
    serve_video(bios());
    machine().device_write = write_port;
    machine().device_read = read_port;
    // Comes last because it reads the mode table and scan_lines: mode 3 gets a font of 400 / 25 =
    // 16 lines on a VGA, 14 on an EGA and 8 on a CGA.
    v.set_mode(3);
}

void fake_video::type(const std::string& text, u32 at_change) {
    for (char c : text) {
        // The cast stops a negative char from filling the scan code byte with ones. Characters
        // other than Enter and backspace carry scan code 0.
        u16 key = u8(c);
        if (c == '\r') key = 0x1c0d;
        if (c == '\b') key = 0x0e08;
        typed.push_back({at_change, key});
    }
}

u16 fake_video::cell(u32 index, u32 segment) const {
    // The index counts cells of two bytes, character first, so the result has the attribute in its
    // high byte.
    const u8* p = &real_mode().memory[segment * 16 + 2 * index];
    return u16(p[0] | p[1] << 8);
}

std::string fake_video::screen_row(u32 row, u32 columns, u32 segment) const {
    std::string out;
    for (u32 i = 0; i < columns; ++i) out.push_back(char(cell(row * columns + i, segment)));
    return out;
}

u32 fake_video::vertical_display_end() const {
    const u8 overflow = crtc.registers[7];
    return crtc.registers[0x12] | (overflow >> 1 & 1) << 8 | (overflow >> 6 & 1) << 9;
}

void fake_video::set_mode(u8 al) {
    // Bit 7 is not part of the number; it asks for the display memory to be kept, as the end of
    // this function does.
    const u8 number = al & 0x7f;
    const auto found = modes.find(number);
    if (found == modes.end()) return;  // the BIOS ignores a number it does not know
    const fake_bios_mode& mode = found->second;
    fake_bios& b = bios();
    b.video_mode = number;
    b.video_columns = u8(mode.columns);
    b.cursor_column = b.cursor_row = 0;

    misc_output = number == 7 ? 0x66 : 0x67;
    attribute_expects_data = false;
    attribute_registers[0x10] = mode.graphics ? 0x01 : number == 7 ? 0x0e : 0x0c;
    graphics_registers[0x06] = mode.graphics ? 0x05 : number == 7 ? 0x0a : 0x0e;
    // Overrides the value chosen above; -1 means none, so 0 is a real setting.
    if (mode.attribute_mode_control >= 0) attribute_registers[0x10] = u8(mode.attribute_mode_control);
    if (mode.graphics_miscellaneous >= 0) graphics_registers[0x06] = u8(mode.graphics_miscellaneous);
    std::memset(crtc.registers, 0, sizeof crtc.registers);
    // Set before set_vertical_display_end, which merges its two bits into this register; the
    // memset would otherwise erase them.
    crtc.registers[0x07] = 0x1d;
    crtc.registers[0x11] = 0x8e;  // registers 0-7 protected
    crtc.registers[0x0f] = mode.cursor_low_after_set;
    // Graphics modes ignore scan_lines, so a choice of 200 or 350 lines affects text modes only.
    const u32 lines = mode.graphics ? (mode.rows == 30 ? 480 : 400) : scan_lines;
    set_vertical_display_end(*this, lines - 1);

    font_height = mode.graphics ? 16 : u8(lines / mode.rows);
    write_bios_data(mode.columns, mode.rows, font_height);
    if (!(al & 0x80)) {
        const u32 base = number == 7 ? 0xb0000 : 0xb8000;
        for (u32 i = 0; i < text_window_bytes; i += 2) store16(base + i, mode.graphics ? 0 : 0x0720);
    }
}
