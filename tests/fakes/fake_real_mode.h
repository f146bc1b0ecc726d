// The fake real-mode processor behind platform/real_mode.h in the setup's host tests: low memory as an
// array (with the megabyte above it that segment 0xffff reaches, folded onto the first while A20 is closed),
// the setup segment, the setup's variables as offsets in it, CR0, the x87 unit, the interrupt flag, the
// descriptor-table loads, the exit hook and the jump to 32-bit code.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "platform/real_mode.h"

// Thrown by jump_to_32bit(): the setup left real mode.
struct entered_32bit {
    u32 entry_address;
    u32 block_linear;
};

struct fake_real_mode {
    // Linear 0 to 0x10ffef: every address a real-mode segment:offset can form.
    std::vector<u8> memory = std::vector<u8>(0x10fff0, 0);
    u16 segment = 0x1000;  // the setup segment
    u16 fs = 0x0000;
    u16 gs = 0x0000;
    u32 esp = 0xff00;
    u32 cr0 = 0x00000010;
    fpu_words fpu = {0x0000, 0x037f};  // an x87 unit is present
    bool interrupts_enabled = true;
    std::vector<descriptor_table_register> interrupt_table_loads;
    std::vector<descriptor_table_register> global_table_loads;
    std::vector<u32> hook_calls;
    u64 memory_reads = 0;
    u64 memory_writes = 0;
    // Told of every far read (segment, offset, bytes) before it is served, when set.
    std::function<void(u16 segment, u16 offset, u32 bytes)> on_far_read;

    // The setup's variables that a test or the fake BIOS reaches by offset (the image places them in the
    // setup segment; here they are host objects). Offsets from 0xf000 up are handed out as needed.
    std::map<u16, std::pair<u8*, u32>> near_objects;  // offset -> object, bytes
    u16 next_near_offset = 0xf000;

    // Linear address of segment:offset as the memory sees it (A20 closed folds bit 20 away).
    u32 linear(u16 seg, u16 offset) const;
    u8* bytes(u16 seg, u16 offset) { return &memory[linear(seg, offset)]; }
    void store(u32 linear_address, const void* data, u32 n);
    // Places a host object of n bytes at a fixed offset of the setup segment.
    void place_near(void* object, u32 n, u16 offset);
};

fake_real_mode& real_mode();
void reset_real_mode();

extern "C" [[noreturn]] void jump_to_32bit(u32 entry_address, u32 block_linear);
