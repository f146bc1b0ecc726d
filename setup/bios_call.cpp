// The starting point of every BIOS call: a register image with nothing set but the segments and the carry.
#include "setup/bios_call.h"

#include "platform/real_mode.h"

void clear_bios_registers(bios_register_block& block) {
    block = bios_register_block{};
    block.eflags = eflags_carry;
    block.ds = block.es = setup_segment();
    block.fs = current_fs();
    block.gs = current_gs();
}
