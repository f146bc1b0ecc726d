// The way out of real mode: A20 through the firmware, the 8042 or port 0x92 with a wrap-around test after
// each; then the machine is quietened and the handover descriptor table loaded for the 32-bit entry.
#include "setup/leave_real_mode.h"

#include "image/image_layout.h"
#include "platform/port_io.h"
#include "platform/real_mode.h"
#include "setup/bios_call.h"
#include "setup/console.h"
#include "setup/setup_memory.h"

namespace {

constexpr u16 delay_port = 0x80;

// 8042 keyboard controller (IBM PC AT technical reference, keyboard controller).
constexpr u16 kbc_data = 0x60;
constexpr u16 kbc_status_command = 0x64;
constexpr u8 kbc_output_full = 0x01;
constexpr u8 kbc_input_full = 0x02;
constexpr u8 kbc_write_output_port = 0xd1;
constexpr u8 kbc_output_port_a20_on = 0xdf;
constexpr u8 kbc_pulse_nothing = 0xff;
constexpr u32 kbc_polls = 100000;
constexpr u32 kbc_absent_budget = 32;  // status reads of 0xff: no controller answers

// System control port A: bit 1 gates A20, bit 0 resets the processor.
constexpr u16 system_control_a = 0x92;
constexpr u8 control_a_a20 = 0x02;
constexpr u8 control_a_reset = 0x01;

constexpr u16 firmware_a20_enable = 0x2401;

// The u32 at linear 0x200 and its alias one megabyte higher, which is the same memory while A20 is off.
constexpr u16 a20_test_offset = 0x200;
constexpr u16 a20_alias_segment = 0xffff;
constexpr u16 a20_alias_offset = 0x210;
constexpr u32 a20_short_test = 32;
constexpr u32 a20_long_test = 0x200000;
constexpr u32 a20_attempts = 255;

constexpr u16 cmos_index = 0x70;
constexpr u8 cmos_nmi_disable = 0x80;
constexpr u16 coprocessor_clear_busy = 0xf0;
constexpr u16 coprocessor_reset = 0xf1;
constexpr u16 pic_slave_mask = 0xa1;
constexpr u16 pic_master_mask = 0x21;
constexpr u8 pic_mask_all_but_cascade = 0xfb;

// Flat 32-bit code at 0x10, flat data at 0x18, a task-state segment at 0x20 (base 0x1000, limit 0x67).
alignas(8) constexpr u64 handover_descriptor_table[] = {
    0,
    0,
    0x00cf9b000000ffff,
    0x00cf93000000ffff,
    0x0000890010000067,
};
static_assert(selector_code == 2 * 8 && selector_data == 3 * 8 && selector_tss == 4 * 8);

descriptor_table_register interrupt_table_register;
descriptor_table_register global_table_register;

void io_delay() { port_write8(delay_port, 0); }

u32 linear_address(const void* p) { return u32(setup_segment()) * 16 + near_offset(p); }

}  // namespace

bool a20_is_open(u32 n) {
    const u32 v = far_read32(0, a20_test_offset);
    bool open = false;
    for (u32 k = 1; k <= n; ++k) {
        far_write32(0, a20_test_offset, v + k);
        io_delay();
        if (far_read32(a20_alias_segment, a20_alias_offset) != v + k) {
            open = true;
            break;
        }
    }
    far_write32(0, a20_test_offset, v);
    return open;
}

int kbc_wait_input_empty() {
    u32 absent_budget = kbc_absent_budget;
    for (u32 poll = 0; poll < kbc_polls; ++poll) {
        io_delay();
        const u8 status = port_read8(kbc_status_command);
        if (status == 0xff && --absent_budget == 0) return -1;
        if (status & kbc_output_full) {
            io_delay();
            port_read8(kbc_data);
        } else if (!(status & kbc_input_full)) {
            return 0;
        }
    }
    return -1;
}

int open_a20_gate() {
    for (u32 attempt = 0; attempt < a20_attempts; ++attempt) {
        if (a20_is_open(a20_short_test)) return 0;

        bios_register_block r;
        clear_bios_registers(r);
        r.ax = firmware_a20_enable;
        bios_call(bios_system, &r, nullptr);
        if (a20_is_open(a20_short_test)) return 0;

        const bool controller_answers = kbc_wait_input_empty() == 0;
        if (a20_is_open(a20_short_test)) return 0;
        if (controller_answers) {
            kbc_wait_input_empty();
            port_write8(kbc_status_command, kbc_write_output_port);
            kbc_wait_input_empty();
            port_write8(kbc_data, kbc_output_port_a20_on);
            kbc_wait_input_empty();
            port_write8(kbc_status_command, kbc_pulse_nothing);
            kbc_wait_input_empty();
            if (a20_is_open(a20_long_test)) return 0;
        }

        const u8 control = port_read8(system_control_a);
        port_write8(system_control_a, u8((control | control_a_a20) & ~control_a_reset));
        if (a20_is_open(a20_long_test)) return 0;
    }
    return -1;
}

void leave_real_mode() {
    const u32 hook = setup_block.protocol_header.real_mode_exit_hook;
    if (hook != 0) {
        call_real_mode_hook(hook);
    } else {
        cpu_disable_interrupts();
        port_write8(cmos_index, cmos_nmi_disable);
        io_delay();
    }

    if (open_a20_gate() != 0) {
        console_write("A20 gate not responding, unable to boot...\n");
        setup_halt();
    }

    port_write8(coprocessor_clear_busy, 0);
    io_delay();
    port_write8(coprocessor_reset, 0);
    io_delay();

    port_write8(pic_slave_mask, 0xff);
    io_delay();
    port_write8(pic_master_mask, pic_mask_all_but_cascade);
    io_delay();

    interrupt_table_register = {0, 0};
    load_interrupt_table(interrupt_table_register);
    global_table_register = {sizeof handover_descriptor_table - 1, linear_address(handover_descriptor_table)};
    load_global_table(global_table_register);

    jump_to_32bit(setup_block.protocol_header.protected_entry_address, linear_address(&setup_block));
}
