// Real-mode seam of the setup: its own segment, memory below 1 MiB through FS, the stack pointer, CR0,
// the x87 probe, the interrupt flag and the descriptor-table registers. Inline assembly in the 16-bit
// image; host tests link a fake (tests/fakes/fake_real_mode.h) that maps low memory to an array.
#pragma once

#include "image/types.h"

// Routines that assembly calls, or that are written in assembly, take their arguments on the stack (cdecl,
// 4-byte slots), whatever register convention the setup's C++ uses (-mregparm=3).
#if KORVU_FREESTANDING && KORVU_REAL16
#define KORVU_STACK_ARGUMENTS __attribute__((regparm(0)))
#else
#define KORVU_STACK_ARGUMENTS
#endif

// The image of a descriptor-table register as LGDT and LIDT read it (limit, then a 32-bit base).
struct [[gnu::packed]] descriptor_table_register {
    u16 limit;
    u32 base;
};
static_assert(sizeof(descriptor_table_register) == 6);

// What fpu_probe() finds after FNINIT: the status and control words, both preset to 0xffff, so a missing x87
// unit (which stores nothing) reads as 0xffff.
struct fpu_words {
    u16 status;
    u16 control;
};

#if KORVU_FREESTANDING && KORVU_REAL16

// The setup segment: CS = DS = ES = SS after the entry.
inline u16 setup_segment() {
    u16 segment;
    asm volatile("movw %%ds, %0" : "=r"(segment));
    return segment;
}

inline u16 current_fs() {
    u16 segment;
    asm volatile("movw %%fs, %0" : "=r"(segment));
    return segment;
}

inline u16 current_gs() {
    u16 segment;
    asm volatile("movw %%gs, %0" : "=r"(segment));
    return segment;
}

// A pointer of the setup is its 16-bit offset in the setup segment, and the other way round.
inline u16 near_offset(const void* pointer) { return u16(reinterpret_cast<uintptr_t>(pointer)); }
inline void* near_pointer(u32 offset) { return reinterpret_cast<void*>(uintptr_t(u16(offset))); }

inline u32 stack_pointer() {
    u32 esp;
    asm volatile("movl %%esp, %0" : "=r"(esp));
    return esp;
}

// Bytes at segment:offset, reached through FS (which nothing else in the setup relies on between calls).
inline u8 far_read8(u16 segment, u16 offset) {
    u8 value;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%k2), %0" : "=q"(value) : "r"(segment), "r"(u32(offset)) : "memory");
    return value;
}

inline u16 far_read16(u16 segment, u16 offset) {
    u16 value;
    asm volatile("movw %w1, %%fs\n\tmovw %%fs:(%k2), %0" : "=r"(value) : "r"(segment), "r"(u32(offset)) : "memory");
    return value;
}

inline u32 far_read32(u16 segment, u16 offset) {
    u32 value;
    asm volatile("movw %w1, %%fs\n\tmovl %%fs:(%k2), %0" : "=r"(value) : "r"(segment), "r"(u32(offset)) : "memory");
    return value;
}

inline void far_write8(u16 segment, u16 offset, u8 value) {
    asm volatile("movw %w0, %%fs\n\tmovb %2, %%fs:(%k1)" : : "r"(segment), "r"(u32(offset)), "q"(value) : "memory");
}

inline void far_write32(u16 segment, u16 offset, u32 value) {
    asm volatile("movw %w0, %%fs\n\tmovl %2, %%fs:(%k1)" : : "r"(segment), "r"(u32(offset)), "r"(value) : "memory");
}

inline u32 cpu_read_cr0() {
    u32 value;
    asm volatile("movl %%cr0, %0" : "=r"(value));
    return value;
}

inline void cpu_write_cr0(u32 value) { asm volatile("movl %0, %%cr0" : : "r"(value) : "memory"); }

inline fpu_words fpu_probe() {
    fpu_words w{0xffff, 0xffff};
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(w.status), "+m"(w.control));
    return w;
}

inline void cpu_disable_interrupts() { asm volatile("cli" : : : "memory"); }

inline void load_interrupt_table(const descriptor_table_register& r) { asm volatile("lidtl %0" : : "m"(r)); }
inline void load_global_table(const descriptor_table_register& r) { asm volatile("lgdtl %0" : : "m"(r)); }

// Far-calls the loader's real-mode exit hook (offset in the low half, segment in the high half). The hook
// may change any register: all of them are saved around the call, and the direction flag and ESP bits
// 31-16, which the compiled code takes to be 0 and the pops do not restore, are cleared after it.
inline void call_real_mode_hook(u32 far_pointer) {
    static u32 hook;
    hook = far_pointer;
    asm volatile("pushal\n\tpushw %%ds\n\tpushw %%es\n\tpushw %%fs\n\tpushw %%gs\n\t"
                 "lcallw *%0\n\t"
                 "cld\n\tmovzwl %%sp, %%esp\n\t"
                 "popw %%gs\n\tpopw %%fs\n\tpopw %%es\n\tpopw %%ds\n\tpopal"
                 : : "m"(hook) : "memory", "cc");
}

#else

u16 setup_segment();
u16 current_fs();
u16 current_gs();
u16 near_offset(const void* pointer);
void* near_pointer(u32 offset);
u32 stack_pointer();
u8 far_read8(u16 segment, u16 offset);
u16 far_read16(u16 segment, u16 offset);
u32 far_read32(u16 segment, u16 offset);
void far_write8(u16 segment, u16 offset, u8 value);
void far_write32(u16 segment, u16 offset, u32 value);
u32 cpu_read_cr0();
void cpu_write_cr0(u32 value);
fpu_words fpu_probe();
void cpu_disable_interrupts();
void load_interrupt_table(const descriptor_table_register& r);
void load_global_table(const descriptor_table_register& r);
void call_real_mode_hook(u32 far_pointer);

#endif
