// Ties the block offsets that assembly uses to the record definitions.
#include "image/boot_parameter_block.h"
#include "image/image_layout.h"

// Compile-time checks alone: the build stops if a KORVU_ constant drifts from the C++ layout or
// flag it mirrors.
static_assert(KORVU_BLOCK_ENTRY_STACK_TOP == entry_stack_top_offset);
// offsetof counts from the header's own start, so the header's place in the block is added: 0x1f1
// + 0x20 = 0x211.
static_assert(KORVU_BLOCK_STARTUP_FLAGS ==
              offsetof(boot_parameter_block, protocol_header) + offsetof(boot_protocol_header, startup_flags));
static_assert(KORVU_BLOCK_PROTECTED_ENTRY_ADDRESS ==
              offsetof(boot_parameter_block, protocol_header) +
                  offsetof(boot_protocol_header, protected_entry_address));
static_assert(KORVU_BLOCK_LOAD_ALIGNMENT ==
              offsetof(boot_parameter_block, protocol_header) + offsetof(boot_protocol_header, load_alignment));
// A bit mask (0x40), not an offset.
static_assert(KORVU_STARTUP_FLAG_KEEP_SEGMENTS == startup_flag_keep_segments);
