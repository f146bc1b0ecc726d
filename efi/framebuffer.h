// The framebuffer description on the EFI roads: the current GOP mode, else the UGA mode.
#pragma once

#include "image/boot_parameter_block.h"
#include "image/types.h"

// RedMask, GreenMask, BlueMask and ReservedMask of a GOP mode, in that order.
struct efi_channel_masks {
    u32 red;
    u32 green;
    u32 blue;
    u32 reserved;
};

// Zeroes the description, then fills it from a GOP display (a console-out handle preferred, else the first
// that answers) or, when no GOP handle could be taken, from a UGA display (a PCI display preferred).
void efi_probe_framebuffer(screen_description* description);

// Depth, line length and colour channels of a GOP pixel format; the last case reads framebuffer_width.
void efi_fill_pixel_layout(screen_description* description, u32 pixels_per_scan_line, efi_channel_masks masks,
                           u32 pixel_format);
