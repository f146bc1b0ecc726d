// Processor seam of the protected-mode stages: PAUSE, HLT, CLI and LGDT. Single instructions in the
// image; host tests link a fake whose HLT ends the test's call and which records the others.
#pragma once

#include "image/types.h"

#if KORVU_FREESTANDING

inline void cpu_pause() { asm volatile("pause"); }

[[noreturn]] inline void cpu_halt_forever() {
    for (;;) asm volatile("hlt");
}

inline void cpu_clear_interrupt_flag() { asm volatile("cli" : : : "memory"); }

// LGDT from the 10-byte register image (limit, 64-bit base) at address.
inline void cpu_load_descriptor_table(u64 address) {
    asm volatile("lgdt (%0)" : : "r"(address) : "memory");
}

#else

void cpu_pause();
[[noreturn]] void cpu_halt_forever();
void cpu_clear_interrupt_flag();
void cpu_load_descriptor_table(u64 address);

#endif
