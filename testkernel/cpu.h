// The test kernel's few processor and port accesses.
#pragma once

#include "image/types.h"
#include "image/x86.h"

// The memory clobber keeps the compiler from moving memory accesses across the port write.
inline void port_out8(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port) : "memory"); }

inline u8 port_in8(u16 port) {
    u8 value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port) : "memory");
    return value;
}

// rdmsr returns EDX as the high half and EAX as the low half. It faults outside ring 0 and for an
// index the processor does not have.
inline u64 read_msr(u32 index) {
    u32 low, high;
    asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(index));
    return (static_cast<u64>(high) << 32) | low;
}

inline u64 read_cr0() {
    u64 v;
    asm volatile("mov %%cr0, %0" : "=r"(v));
    return v;
}

inline u64 read_cr2() {
    u64 v;
    asm volatile("mov %%cr2, %0" : "=r"(v));
    return v;
}

inline u64 read_cr3() {
    u64 v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
}

inline u64 read_cr4() {
    u64 v;
    asm volatile("mov %%cr4, %0" : "=r"(v));
    return v;
}

inline u16 read_cs() {
    u16 v;
    asm volatile("mov %%cs, %0" : "=r"(v));
    return v;
}

// The loop is needed because a non-maskable interrupt can end hlt even after cli.
[[noreturn]] inline void halt_forever() {
    for (;;) asm volatile("cli; hlt");
}

// EFER's long-mode bits as masks (msr_efer, cr0_paging and cr4_pae are image/x86.h's).
constexpr u64 efer_long_mode_enable = u64(1) << efer_long_mode_enable_bit;
constexpr u64 efer_long_mode_active = u64(1) << efer_long_mode_active_bit;
constexpr u64 rflags_interrupt = 1u << 9;
