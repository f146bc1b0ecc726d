// The long-mode check of the 32-bit entry: is this processor fit to run the 64-bit kernel?
#pragma once

#include "image/types.h"
#include "image/x86.h"

// Steps 2 to 7 of the check: 0 when the processor is fit, 1 when it is not. The 32-bit entry calls it
// through check_cpu_long_mode (cpu_check_entry_32.S), which saves EFLAGS, runs it with EFLAGS 0 and
// restores them exactly.
extern "C" u32 long_mode_check();
