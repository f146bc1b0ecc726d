// The bios_call probe: the setup's own bios_call and clear_bios_registers, linked in unchanged, called on a
// real BIOS (SeaBIOS). It checks what a host fake cannot show:
//   - the INT instruction's vector byte is written once for a new vector and not again for a repeated one
//     (a data breakpoint on that byte counts the writes);
//   - services that return segment registers (INT 15h AH=C0h: ES:BX, INT 10h AX=1130h: ES:BP) give them
//     in the out block, and DS and ES are the probe's segment again afterwards;
//   - its own handler in the vector table is entered with DS, ES, FS, GS and EAX from the in block, and
//     interrupts off; what it returns (other DS, ES, FS, GS, EBX, the direction flag set) reaches the out
//     block, while the caller gets its FS, GS and flags back.
// Reports "KP: <check> ok" or "KP: <check> FAIL ..." lines on COM1, then "KP: PASS" and ends QEMU through
// isa-debug-exit with 0x10 (status 33), or "KP: FAIL" with 0x11 (status 35).
#include "image/uart_16550.h"
#include "platform/real_mode.h"
#include "setup/bios_call.h"
#include "tests/boot/bios_call_probe/probe_state.h"

extern "C" {
extern u8 probe_bss_start[], probe_bss_end[];
extern u16 probe_vector_writes;
extern probe_entry_words probe_entry_state;
void probe_handler();
void probe_debug_trap();
[[noreturn]] KORVU_STACK_ARGUMENTS void probe_main();
}

u16 probe_vector_writes;
// Aligned: under TCG (QEMU 7.2) unaligned stores in the page of a data breakpoint can show as hits of it.
alignas(8) probe_entry_words probe_entry_state;

namespace {

constexpr u16 debug_exit_port = 0xf4;
constexpr u8 debug_exit_pass = 0x10;
constexpr u8 debug_exit_fail = 0x11;
constexpr u8 probe_vector = 0x60;  // a user vector that the BIOS leaves alone
constexpr u8 debug_vector = 1;
// Real-mode segments the caller holds in FS and GS around every call.
constexpr u16 caller_fs = 0x2345, caller_gs = 0x3456;
// What the in block loads for the probe's handler.
constexpr u16 in_ds = 0x2000, in_es = 0x3000, in_fs = 0x4000, in_gs = 0x5000;
constexpr u32 in_eax = 0x11223344;
constexpr u32 eflags_interrupt = 0x200, eflags_direction = 0x400;
// DR7: local enable of breakpoint 0 (bit 0), exact data breakpoints (LE, bit 8), breakpoint 0 on data
// writes (R/W0 = 01, bits 16-17) of one byte (LEN0 = 00) (Intel SDM vol. 3B, 18.2.4).
constexpr u32 dr7_write_watch_0 = 0x00010101;

bool failed;

void port_write8(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void put_char(char c) { port_write8(uart_port_com1 + uart_transmit_holding, u8(c)); }

void put_string(const char* s) {
    while (*s) put_char(*s++);
}

void put_hex(u32 value) {
    put_string("0x");
    for (int shift = 28; shift >= 0; shift -= 4) put_char("0123456789abcdef"[(value >> shift) & 0xf]);
}

void check(const char* what, u32 seen, u32 expected) {
    put_string("KP: ");
    put_string(what);
    if (seen == expected) {
        put_string(" ok\r\n");
        return;
    }
    failed = true;
    put_string(" FAIL ");
    put_hex(seen);
    put_string(" expected ");
    put_hex(expected);
    put_string("\r\n");
}

u16 current_ds() {
    u16 s;
    asm volatile("movw %%ds, %0" : "=r"(s));
    return s;
}

u16 current_es() {
    u16 s;
    asm volatile("movw %%es, %0" : "=r"(s));
    return s;
}

u32 current_flags() {
    u32 f;
    asm volatile("pushfl\n\tpopl %0" : "=r"(f));
    return f;
}

void set_fs_gs(u16 fs, u16 gs) { asm volatile("movw %w0, %%fs\n\tmovw %w1, %%gs" : : "r"(fs), "r"(gs)); }

// The vector table entry: segment 0 (the probe's), the handler's offset.
void set_vector(u8 vector, void (*handler)()) {
    const u32 entry = near_offset(reinterpret_cast<const void*>(handler));
    asm volatile("movl %0, (%k1)" : : "r"(entry), "r"(u32(vector) * 4) : "memory");
}

// The immediate byte of the INT instruction in bios_call: the one INT imm8 (0xcd) followed by the
// returned registers' first push (pushfl, 0x66 0x9c), within the routine's first bytes.
u8* vector_byte() {
    u8* code = reinterpret_cast<u8*>(reinterpret_cast<uintptr_t>(&bios_call));
    u8* found = nullptr;
    for (u32 i = 0; i < 0x80; ++i) {
        if (code[i] == 0xcd && code[i + 2] == 0x66 && code[i + 3] == 0x9c) {
            if (found) return nullptr;
            found = code + i + 1;
        }
    }
    return found;
}

void watch_writes(const u8* byte) {
    const u32 linear = near_offset(byte);  // segment 0
    asm volatile("movl %0, %%dr0\n\tmovl %1, %%dr7" : : "r"(linear), "r"(dr7_write_watch_0));
}

// After every call: the probe's DS and ES, the caller's FS and GS.
void check_segments_back(const char* call) {
    put_string("KP: after ");
    put_string(call);
    put_string(":\r\n");
    check("  ds is the probe's", current_ds(), 0);
    check("  es is the probe's", current_es(), 0);
    check("  fs is the caller's", current_fs(), caller_fs);
    check("  gs is the caller's", current_gs(), caller_gs);
}

void system_configuration(u8* vector) {
    set_fs_gs(caller_fs, caller_gs);
    bios_register_block r;
    clear_bios_registers(r);
    r.ah = 0xc0;
    bios_call(bios_system, &r, &r);
    check_segments_back("int 15h ah=c0h");
    check("  carry clear", r.eflags & eflags_carry, 0);
    check("  es:bx returned, es not the probe's", r.es != 0 && r.es != 0xffff, 1);
    check("  the table's length word at es:bx is at least 8", far_read16(r.es, r.bx) >= 8, 1);  // through FS
    check("  vector byte", *vector, bios_system);
}

void font_pointer() {
    set_fs_gs(caller_fs, caller_gs);
    bios_register_block r;
    clear_bios_registers(r);
    r.ax = 0x1130;
    r.bh = 3;  // the 8x8 font's first half
    bios_call(bios_video, &r, &r);
    check_segments_back("int 10h ax=1130h");
    check("  es:bp returned, es not the probe's", r.es != 0, 1);
    check("  cx is the character height", r.cx != 0 && r.cx <= 32, 1);
}

void own_handler(bios_register_block* out) {
    set_fs_gs(caller_fs, caller_gs);
    bios_register_block r;
    clear_bios_registers(r);
    r.ds = in_ds;
    r.es = in_es;
    r.fs = in_fs;
    r.gs = in_gs;
    r.eax = in_eax;
    probe_entry_state = {};
    bios_call(probe_vector, &r, out);
    check_segments_back(out ? "the probe's handler" : "the probe's handler, no out block");
    check("  handler entered with ds", probe_entry_state.ds, in_ds);
    check("  handler entered with es", probe_entry_state.es, in_es);
    check("  handler entered with fs", probe_entry_state.fs, in_fs);
    check("  handler entered with gs", probe_entry_state.gs, in_gs);
    check("  handler entered with eax", probe_entry_state.eax, in_eax);
    check("  handler entered with interrupts and direction flag off",
          probe_entry_state.flags & (eflags_interrupt | eflags_direction), 0);
    check("  the caller's interrupt flag back", current_flags() & eflags_interrupt, eflags_interrupt);
    check("  the caller's direction flag back", current_flags() & eflags_direction, 0);
    if (!out) return;
    check("  out ds", out->ds, PROBE_RETURNED_DS);
    check("  out es", out->es, PROBE_RETURNED_ES);
    check("  out fs", out->fs, PROBE_RETURNED_FS);
    check("  out gs", out->gs, PROBE_RETURNED_GS);
    check("  out ebx", out->ebx, (in_eax << 16) | (in_eax >> 16));
    check("  out eax", out->eax, in_eax);
    check("  out direction flag", out->eflags & eflags_direction, eflags_direction);
    check("  out carry as loaded", out->eflags & eflags_carry, eflags_carry);
}

}  // namespace

void probe_main() {
    for (u8* p = probe_bss_start; p < probe_bss_end; ++p) *p = 0;
    set_vector(probe_vector, probe_handler);
    set_vector(debug_vector, probe_debug_trap);

    u8* vector = vector_byte();
    check("one int imm8 in bios_call", vector != nullptr, 1);
    if (vector) {
        watch_writes(vector);
        system_configuration(vector);
        check("vector written once for int 15h", probe_vector_writes, 1);
        system_configuration(vector);
        check("not written again for a second int 15h", probe_vector_writes, 1);
        font_pointer();
        check("written once more for int 10h", probe_vector_writes, 2);
        check("vector byte", *vector, bios_video);
        font_pointer();
        check("not written again for a second int 10h", probe_vector_writes, 2);
        bios_register_block out;
        own_handler(&out);
        own_handler(nullptr);
        check("written once more for the probe's vector", probe_vector_writes, 3);
    }
    put_string(failed ? "KP: FAIL\r\n" : "KP: PASS\r\n");
    port_write8(debug_exit_port, failed ? debug_exit_fail : debug_exit_pass);
    for (;;) asm volatile("cli; hlt");
}
