// The way out of real mode: quiet the machine, open A20, mask the interrupt controllers, load the tables
// and enter the 32-bit entry of the protected-mode part.
#pragma once

#include "image/types.h"
#include "platform/real_mode.h"

extern "C" {
// Implemented in assembly (setup/jump_to_32bit_16.S; leave_real_mode depends on it): sets CR0.PE and far-jumps
// to selector 0x10 with the 32-bit tail, which loads the data selectors, makes ESP linear, loads the task
// register and enters entry_address with EAX = entry_address, ESI = block_linear and ECX, EDX, EBX, EBP, EDI
// zero. The descriptor tables are already loaded. cdecl, 4-byte slots.
[[noreturn]] KORVU_STACK_ARGUMENTS void jump_to_32bit(u32 entry_address, u32 block_linear);
}

// Disables interrupts and NMI (or far-calls the loader's exit hook instead), opens A20 (halting with a
// message when it will not open), resets the coprocessor, masks the interrupt controllers, loads an empty
// interrupt table and the handover descriptor table, and jumps to the block's protected_entry_address.
[[noreturn]] void leave_real_mode();

// A20: 0 as soon as the line is found open, -1 after 255 passes through every method.
int open_a20_gate();
// 0 when the 8042's input buffer is empty, -1 when it gave up.
int kbc_wait_input_empty();
// True when the u32 at linear 0x200 and its alias at 0x100200 differed at some point of n writes.
bool a20_is_open(u32 n);
