// The test kernel's checks of what the EFI roads add to the block: the framebuffer description, the
// memory-range table converted from the firmware's map, the linked record list and the move of the
// protected-mode part. Each is selected by its kt. option and reports "KT: ..." lines.
#pragma once

#include "image/boot_parameter_block.h"

struct kt_efi_expectations {
    bool has_framebuffer;
    bool framebuffer_none;  // kt.framebuffer=none: all 64 bytes of the screen area are zero
    u32 framebuffer_width;
    u32 framebuffer_height;  // kt.framebuffer=WxH: a framebuffer of that size is described
    bool list_ranges;        // kt.ranges=list: every memory range is reported, the table checked
    bool has_loader_record;  // kt.loader_record=first: the EFI test loader's record heads the list
    bool has_part;
    bool part_moved;  // kt.part=moved|kept: the part was moved (or not) and the kernel runs where it went
};

// One kt. option of these checks. known is false when the name is none of theirs; the result is false
// when the value does not parse.
bool apply_efi_option(const u8* name, u64 name_length, const u8* value, u64 value_length, bool has_value,
                      kt_efi_expectations& e, bool& known);

// The checks that e selects; output is the address the kernel runs at.
void check_efi(const boot_parameter_block& b, u64 output, const kt_efi_expectations& e);
