// The BIOS queries of the main sequence: INT 15h E820/E801/88h/C0h/EC00h/E980h and INT 16h.
#include "setup/system_queries.h"

#include "image/boot_parameter_block.h"
#include "platform/real_mode.h"
#include "setup/bios_call.h"
#include "setup/bytes.h"
#include "setup/cpu_check.h"
#include "setup/setup_memory.h"

memory_range_entry memory_range_scratch;

namespace {

constexpr u32 e820_signature = 0x534d4150;  // "SMAP"
constexpr u16 e801_memory_size = 0xe801;
constexpr u8 extended_memory_size = 0x88;
constexpr u8 system_configuration = 0xc0;
constexpr u16 long_mode_notice = 0xec00;
constexpr u16 long_mode_notice_target = 2;  // long mode only
constexpr u16 performance_state_query = 0xe980;
constexpr u32 performance_state_signature = 0x47534943;
constexpr u8 keyboard_shift_flags = 0x02;
constexpr u16 keyboard_typematic_rate = 0x0305;

// E801 reports the KiB between 1 MiB and 16 MiB, at most this many, and 64 KiB blocks above 16 MiB.
constexpr u16 kib_1m_to_16m = 0x3c00;

bool carry(const bios_register_block& r) { return (r.eflags & eflags_carry) != 0; }

// E820 ranges, as returned and in the order returned; false when none was kept.
bool collect_e820() {
    bios_register_block in;
    bios_register_block out;
    clear_bios_registers(in);
    in.eax = 0xe820;
    in.ecx = sizeof(memory_range_entry);
    in.edx = e820_signature;
    in.di = near_offset(&memory_range_scratch);

    u32 count = 0;
    for (;;) {
        bios_call(bios_system, &in, &out);
        in.ebx = out.ebx;  // the continuation of the next call
        if (carry(out)) break;
        if (out.eax != e820_signature) {
            count = 0;  // the list is not trusted; copied entries stay, uncounted
            break;
        }
        setup_block.memory_ranges[count++] = memory_range_scratch;
        if (count == memory_range_capacity || out.ebx == 0) break;
    }
    setup_block.memory_range_count = u8(count);
    return count != 0;
}

bool collect_e801() {
    bios_register_block r;
    clear_bios_registers(r);
    r.ax = e801_memory_size;
    bios_call(bios_system, &r, &r);
    if (carry(r)) return false;

    u16 below_16m = r.ax;
    u16 blocks_above_16m = r.bx;
    if (r.cx != 0 || r.dx != 0) {
        below_16m = r.cx;
        blocks_above_16m = r.dx;
    }
    if (below_16m > kib_1m_to_16m) return false;
    setup_block.memory_kib_above_1m =
        below_16m == kib_1m_to_16m ? u32(blocks_above_16m) * 64 + kib_1m_to_16m : below_16m;
    return true;
}

bool collect_88h() {
    bios_register_block r;
    clear_bios_registers(r);
    r.ah = extended_memory_size;
    bios_call(bios_system, &r, &r);
    setup_block.screen.memory_kib_above_1m_88h = r.ax;  // stored whatever the carry says
    return !carry(r);
}

}  // namespace

int collect_memory_map() {
    const bool e820 = collect_e820();
    const bool e801 = collect_e801();
    const bool size_88h = collect_88h();
    return e820 || e801 || size_88h ? 0 : -1;
}

int query_system_config_table() {
    bios_register_block r;
    clear_bios_registers(r);
    r.ah = system_configuration;
    bios_call(bios_system, &r, &r);
    if (carry(r)) return -1;

    // The table at ES:BX begins with its length. Both copies go through the far copy, which keeps every
    // read inside one segment even when BX lies near the segment's end.
    u16 length = 0;
    if (copy_from_far_segment(&length, r.es, r.bx, sizeof length) != sizeof length) length = 0;
    constexpr u16 room = sizeof setup_block.system_configuration;
    copy_from_far_segment(setup_block.system_configuration, r.es, r.bx, length < room ? length : room);
    return 0;
}

void announce_long_mode() {
    bios_register_block r;
    clear_bios_registers(r);
    r.ax = long_mode_notice;
    r.bx = long_mode_notice_target;
    bios_call(bios_system, &r, nullptr);
}

void query_keyboard() {
    bios_register_block r;
    clear_bios_registers(r);
    r.ah = keyboard_shift_flags;
    bios_call(bios_keyboard, &r, &r);
    setup_block.keyboard_flags = r.al;

    clear_bios_registers(r);
    r.ax = keyboard_typematic_rate;  // BH = 0, BL = 0: the shortest delay, the fastest repeat
    bios_call(bios_keyboard, &r, nullptr);
}

void query_performance_state() {
    if (setup_cpu.cpu_level <= 5) return;
    bios_register_block r;
    clear_bios_registers(r);
    r.ax = performance_state_query;
    r.edx = performance_state_signature;
    bios_call(bios_system, &r, &r);
    setup_block.performance_state_info[0] = r.eax;
    setup_block.performance_state_info[1] = r.ebx;
    setup_block.performance_state_info[2] = r.ecx;
    setup_block.performance_state_info[3] = r.edx;
}
