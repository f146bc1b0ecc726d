// The extractor's seam to the machine: port I/O, physical memory, PAUSE and HLT.
// In the image these are single instructions; host tests link a fake of the same functions.
#pragma once

#include "image/types.h"

#if KORVU_IMAGE

inline void port_write8(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port) : "memory"); }

inline u8 port_read8(u16 port) {
    u8 value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port) : "memory");
    return value;
}

inline void cpu_pause() { asm volatile("pause"); }

[[noreturn]] inline void cpu_halt_forever() {
    for (;;) asm volatile("hlt");
}

// Physical memory is mapped one-to-one wherever the extractor runs.
inline u8* physical_bytes(u64 address) { return reinterpret_cast<u8*>(address); }

#else

void port_write8(u16 port, u8 value);
u8 port_read8(u16 port);
void cpu_pause();
[[noreturn]] void cpu_halt_forever();
// Host memory that stands in for the physical address (the fake maps the text buffers; other
// addresses are host addresses).
u8* physical_bytes(u64 address);

#endif

template <typename T>
inline T* physical(u64 address) {
    return reinterpret_cast<T*>(physical_bytes(address));
}
