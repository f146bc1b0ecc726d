// Port I/O seam: one IN or OUT instruction in the image; host tests link a fake of the same functions.
#pragma once

#include "image/types.h"

#if KORVU_FREESTANDING

inline void port_write8(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port) : "memory"); }

// One 16-bit OUT: the low byte goes to port, the high byte to port + 1 (an index/data register pair).
inline void port_write16(u16 port, u16 value) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port) : "memory"); }

inline u8 port_read8(u16 port) {
    u8 value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port) : "memory");
    return value;
}

#else

void port_write8(u16 port, u8 value);
void port_write16(u16 port, u16 value);
u8 port_read8(u16 port);

#endif
