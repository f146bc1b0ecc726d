// The test kernel's checks of what the real-mode setup gathered from the BIOS into the block, and of the
// setup's stack, read from kt.* words of the kernel command line (parsed with the other kt. words).
#pragma once

#include "image/boot_parameter_block.h"

struct kt_bios_expectations {
    // kt.bios=print: the memory ranges and the two memory sizes as the block holds them, one line each,
    // for the harness to compare with what the BIOS reported.
    bool print_memory;
    bool has_keyboard_flags;
    bool keyboard_flags_from_bda;  // kt.keyboard_flags=bda: the BIOS data area's shift-state byte
    u64 keyboard_flags;            // kt.keyboard_flags=N
    bool system_configuration_from_rom;  // kt.system_configuration=rom: a copy of a table in the BIOS segment
    bool has_performance_state;
    u32 performance_state[4];  // kt.performance_state=EAX,EBX,ECX,EDX
    bool has_command_line_address;
    u64 command_line_address;  // kt.cmdline_address=ADDR: the block's command_line_address
    bool has_stack_probe;
    u64 stack_probe_start;
    u64 stack_probe_end;  // kt.stack_probe=START-END: filled with the sentinel by the loader
    bool has_stack_top;
    u64 stack_top;  // kt.stack_top=ADDR: the end of the highest word written in the probe
};

// One kt. option of these checks. known is false when the name is none of theirs; the result is false
// when the value does not parse.
bool apply_bios_option(const u8* name, u64 name_length, const u8* value, u64 value_length, bool has_value,
                       kt_bios_expectations& e, bool& known);

// The checks that e selects.
void check_bios(const boot_parameter_block& b, const kt_bios_expectations& e);
