// The setup segment: the symbols its layout gives the C++ code, the block built in its zeroed data, the
// setup heap and the endless halt of every fatal path.
#pragma once

#include "image/boot_parameter_block.h"
#include "image/boot_protocol_header.h"
#include "image/types.h"
#include "platform/real_mode.h"

// The two words an older loader writes at offset 0x20 of its copy of the setup segment.
struct [[gnu::packed]] legacy_command_line_words {
    u16 signature;  // legacy_command_line_signature when valid
    u16 offset;     // the command line's offset
};
static_assert(sizeof(legacy_command_line_words) == 4);

extern "C" {
// Placed by the setup's linker script (setup/setup.ld depends on these names):
extern legacy_command_line_words setup_legacy_command_line;  // offset 0x20, inside the stub's code bytes
extern boot_protocol_header setup_protocol_header;           // offset 0x1f1, as the loader filled it
extern u8 setup_data_end[];                                  // end of the zeroed data

// In the setup's zeroed data.
extern boot_parameter_block setup_block;  // the block handed to the extractor
// Setup heap: next free byte and end, offsets in the setup segment. The video code takes memory from it,
// after checking that setup_heap_limit - setup_heap_next (signed) leaves room; nothing is given back.
extern u32 setup_heap_next;
extern u32 setup_heap_limit;

// HLT for ever with interrupts left as they are (enabled in the setup), so each interrupt returns into the
// loop. Every fatal path of the setup ends here.
[[noreturn]] KORVU_STACK_ARGUMENTS void setup_halt();
}

// The offset of the end of the zeroed data in the setup segment.
u32 setup_data_end_offset();

// Room left in the heap (negative when the limit lies below the next byte).
s32 setup_heap_room();

// Main sequence, heap limit: the heap ends at setup_heap_end + 0x200, but at least 0x200 bytes below the
// stack pointer of the main sequence. With startup_flags bit 7 clear there is no heap.
void set_setup_heap_limit(u8 startup_flags, u16 heap_end, u32 stack_pointer);
