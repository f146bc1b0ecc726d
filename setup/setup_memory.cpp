// The setup segment's variables, the setup heap's limit and the endless halt.
#include "setup/setup_memory.h"

#include "image/image_layout.h"
#include "platform/processor.h"
#include "platform/real_mode.h"

boot_parameter_block setup_block;
u32 setup_heap_next;
u32 setup_heap_limit;

namespace {
// The heap ends this far beyond setup_heap_end, and at least this far below the main sequence's stack:
// the stack room of the layout.
constexpr u32 heap_margin = setup_stack_room;
}  // namespace

void setup_halt() { cpu_halt_forever(); }

u32 setup_data_end_offset() { return near_offset(setup_data_end); }

s32 setup_heap_room() { return s32(setup_heap_limit - setup_heap_next); }

void set_setup_heap_limit(u8 startup_flags, u16 heap_end, u32 stack_pointer) {
    setup_heap_next = setup_heap_limit = setup_data_end_offset();
    if (!(startup_flags & startup_flag_heap_end_valid)) return;
    const u32 end = u32(heap_end) + heap_margin;
    // A stack pointer below the margin leaves no room at all (the subtraction must not wrap).
    const u32 below_stack = stack_pointer > heap_margin ? stack_pointer - heap_margin : 0;
    setup_heap_limit = end < below_stack ? end : below_stack;
}
