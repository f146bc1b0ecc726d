// What the bios_call probe's interrupt handler (boot_sector.S) returns and records; shared by its assembly
// and its C++ code.
#pragma once

// The segment registers the handler returns with.
#define PROBE_RETURNED_DS 0x1111
#define PROBE_RETURNED_ES 0x2222
#define PROBE_RETURNED_FS 0x3333
#define PROBE_RETURNED_GS 0x4444

#ifndef __ASSEMBLER__
#include "image/types.h"

// The state the handler was entered with (boot_sector.S stores it at these offsets).
struct [[gnu::packed]] probe_entry_words {
    u16 ds, es, fs, gs;  // 0, 2, 4, 6
    u32 eax;             // 8
    u16 flags;           // 12
};
static_assert(sizeof(probe_entry_words) == 14);
#endif
