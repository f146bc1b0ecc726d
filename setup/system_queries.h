// What only the BIOS can report, asked once before the setup leaves real mode: the memory map and sizes,
// the system configuration table, the keyboard flags and the processor performance states; and the
// notice that the system will run in long mode.
#pragma once

#include "image/boot_parameter_block.h"

// The buffer that the BIOS fills on each E820 call, in the zeroed data.
extern memory_range_entry memory_range_scratch;

// E820, E801 and 88h into the block; -1 when all three failed, else 0.
int collect_memory_map();
// The first bytes of the INT 15h AH=C0h table into the block; -1 when the BIOS reports failure.
int query_system_config_table();
// INT 15h AX=EC00h BX=2: the firmware is told the system will run in long mode. The outcome is ignored.
void announce_long_mode();
// INT 16h AH=02h into the block's keyboard_flags, then the fastest typematic rate (INT 16h AX=0305h).
void query_keyboard();
// INT 15h AX=E980h into the block's performance_state_info, when the processor level is above 5.
void query_performance_state();
