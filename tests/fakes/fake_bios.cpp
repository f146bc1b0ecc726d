// The fake PC BIOS behind bios_call in the setup's host tests.
#include "tests/fakes/fake_bios.h"

#include <cstring>

#include "tests/fakes/fake_platform.h"
#include "tests/fakes/fake_real_mode.h"  // near_pointer

namespace {

// The single live fake, created on first use. Each bios_call goes to the services stored inside
// this object, and those services read and change its data fields, so a reset replaces scripts,
// data and call log together.
fake_bios* current = nullptr;

constexpr u32 smap = 0x534d4150;

void clear_carry(bios_register_block& r) { r.eflags &= ~eflags_carry; }
void set_carry(bios_register_block& r) { r.eflags |= eflags_carry; }

// The default handlers hold a reference to b, the fake that stores them. A copied fake_bios would
// therefore still report and change the data of the original.
void serve_defaults(fake_bios& b) {
    b.serve_ah(0x10, 0x0e, [&b](bios_register_block& r) { b.teletype.push_back(char(r.al)); });
    b.serve_ah(0x10, 0x03, [&b](bios_register_block& r) {
        r.dl = b.cursor_column;
        r.dh = b.cursor_row;
        r.ch = b.cursor_start_line;
        r.cl = b.cursor_end_line;
    });
    b.serve_ah(0x10, 0x02, [&b](bios_register_block& r) {
        b.cursor_column = r.dl;
        b.cursor_row = r.dh;
    });
    b.serve_ah(0x10, 0x0f, [&b](bios_register_block& r) {
        r.al = b.video_mode;
        r.ah = b.video_columns;
        r.bh = b.video_page;
    });

    b.serve(0x15, 0xe820, [&b](bios_register_block& r) {
        // bios_call records a call before serving it, so the current one is already in the log and
        // the first E820 call since the reset gets number 0. Failed calls count too.
        const u32 call = u32(b.calls_to(0x15, 0xe8, 0x20).size()) - 1;
        const u32 index = r.ebx;
        if (!b.e820_supported || r.edx != smap || index >= b.ranges.size()) {
            set_carry(r);
            return;
        }
        std::memcpy(near_pointer(r.di), &b.ranges[index], sizeof(memory_range_entry));
        r.eax = int(call) == b.e820_wrong_signature_call ? 0 : smap;
        r.ecx = sizeof(memory_range_entry);
        const bool last = index + 1 == b.ranges.size();
        // With three ranges, index 2 is the last and returns EBX 0, which ends the walk. With
        // e820_carry_after_last it returns 3, and the next call fails the bounds check above and
        // sets the carry.
        r.ebx = last && !b.e820_carry_after_last ? 0 : index + 1;
        clear_carry(r);
    });
    b.serve(0x15, 0xe801, [&b](bios_register_block& r) {
        if (!b.e801_supported) {
            set_carry(r);
            return;
        }
        r.ax = b.e801_ax;
        r.bx = b.e801_bx;
        r.cx = b.e801_cx;
        r.dx = b.e801_dx;
        clear_carry(r);
    });
    b.serve_ah(0x15, 0x88, [&b](bios_register_block& r) {
        r.ax = b.extended_kib;
        b.extended_carry ? set_carry(r) : clear_carry(r);
    });
    b.serve_ah(0x15, 0xc0, [&b](bios_register_block& r) {
        if (!b.config_table_present) {
            r.ah = 0x86;
            set_carry(r);
            return;
        }
        r.ah = 0;
        r.es = b.config_table_segment;
        r.bx = b.config_table_offset;
        clear_carry(r);
    });
    b.serve(0x15, 0xec00, [](bios_register_block& r) { clear_carry(r); });
    b.serve(0x15, 0xe980, [&b](bios_register_block& r) {
        r.eax = b.performance_state[0];
        r.ebx = b.performance_state[1];
        r.ecx = b.performance_state[2];
        r.edx = b.performance_state[3];
        b.performance_state_carry ? set_carry(r) : clear_carry(r);
    });
    b.serve(0x15, 0x2401, [](bios_register_block& r) {
        fake_machine& m = machine();
        // The call reports success even when the line stays closed, so a caller has to test A20
        // itself.
        if (m.firmware_opens_a20) m.a20_by_firmware = true;
        r.ah = 0;
        clear_carry(r);
    });

    b.serve_ah(0x16, 0x02, [&b](bios_register_block& r) { r.al = b.shift_flags; });
    b.serve(0x16, 0x0305, [](bios_register_block&) {});
    b.serve_ah(0x16, 0x00, [&b](bios_register_block& r) {
        // Without a scripted key the registers come back unchanged; the fake never blocks.
        if (b.keys.empty()) return;
        r.ax = b.keys.front();
        b.keys.erase(b.keys.begin());
    });
    b.serve_ah(0x1a, 0x00, [&b](bios_register_block& r) {
        r.cx = u16(b.ticks >> 16);
        r.dx = u16(b.ticks);
        r.al = 0;
        // Every read advances the clock by one tick, so a loop that waits for a later tick count
        // ends without real time passing.
        ++b.ticks;
    });
}

}  // namespace

fake_bios& bios() {
    if (!current) reset_bios();
    return *current;
}

// References obtained from bios() before this call dangle afterwards.
void reset_bios() {
    delete current;
    current = new fake_bios;
    serve_defaults(*current);
}

std::vector<bios_register_block> fake_bios::calls_to(u8 vector, u8 ah, int al) const {
    std::vector<bios_register_block> out;
    for (const auto& c : calls)
        if (c.vector == vector && c.in.ah == ah && (al < 0 || c.in.al == al)) out.push_back(c.in);
    return out;
}

// The service works on a copy, so the input block stays as it was unless out points to it. An AX
// entry hides an AH entry: a handler set with serve_ah(0x15, 0xe8) would not replace the default
// for E820.
void bios_call(u8 vector, const bios_register_block* in, bios_register_block* out) {
    fake_bios& b = bios();
    bios_register_block r = *in;
    b.calls.push_back({vector, r});
    const u16 ax = r.ax;
    const u8 ah = r.ah;
    auto by_ax = b.by_ax.find({vector, ax});
    if (by_ax != b.by_ax.end()) {
        by_ax->second(r);
    } else {
        auto by_ah = b.by_ah.find({vector, ah});
        if (by_ah != b.by_ah.end()) by_ah->second(r);
    }
    if (out) *out = r;
}
