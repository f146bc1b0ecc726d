// The processor seam of the long-mode check: CPUID, model-specific registers and EFLAGS.
// In the image these are single instructions (32-bit code); host tests link a fake CPU.
#pragma once

#include "image/types.h"

struct cpuid_result {
    u32 eax, ebx, ecx, edx;
};

#if KORVU_FREESTANDING

inline cpuid_result cpu_cpuid(u32 leaf) {
    cpuid_result r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(0));
    return r;
}

inline u64 cpu_read_msr(u32 msr) {
    u32 low, high;
    asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
    return (u64(high) << 32) | low;
}

inline void cpu_write_msr(u32 msr, u64 value) {
    asm volatile("wrmsr" : : "c"(msr), "a"(u32(value)), "d"(u32(value >> 32)) : "memory");
}

inline u32 cpu_read_flags() {
    u32 flags;
    asm volatile("pushfl\n\tpopl %0" : "=r"(flags));
    return flags;
}

inline void cpu_write_flags(u32 flags) { asm volatile("pushl %0\n\tpopfl" : : "r"(flags) : "cc", "memory"); }

#else

cpuid_result cpu_cpuid(u32 leaf);
u64 cpu_read_msr(u32 msr);
void cpu_write_msr(u32 msr, u64 value);
u32 cpu_read_flags();
void cpu_write_flags(u32 flags);

#endif
