// The setup's entry into C++ and its main sequence.
#pragma once

#include "platform/real_mode.h"

extern "C" {
// Called by setup_entry (setup/setup_entry_16.S) after the stack is set up and CS = DS = ES = SS, when the u32
// at setup_end_signature is wrong: BEL and the message on the BIOS teletype only (the zeroed data, with
// the serial port variable, is not cleared yet), then setup_halt.
[[noreturn]] KORVU_STACK_ARGUMENTS void report_missing_setup_signature();

// Called by setup_entry once the zeroed data is cleared: builds the block, queries the BIOS, sets the video
// mode and leaves for the 32-bit entry of the protected-mode part. Never returns.
[[noreturn]] KORVU_STACK_ARGUMENTS void run_setup();
}
