// Processor seam of the protected-mode stages: PAUSE and HLT. Single instructions in the image; host
// tests link a fake whose HLT ends the test's call.
#pragma once

#if KORVU_IMAGE

inline void cpu_pause() { asm volatile("pause"); }

[[noreturn]] inline void cpu_halt_forever() {
    for (;;) asm volatile("hlt");
}

#else

void cpu_pause();
[[noreturn]] void cpu_halt_forever();

#endif
