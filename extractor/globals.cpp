// Storage of the extractor's globals (all zero-initialised) and the table of four link-time addresses.
#include "extractor/globals.h"

extern "C" {
boot_parameter_block* boot_block;
u64 screen_memory;
u32 screen_index_port;
u32 screen_rows;
u32 screen_columns;
u64 stub_heap_start;
u64 stub_heap_end;
u64 stub_heap_next;
s32 stub_heap_live;
u32 serial_base_port;

// Initialised data: in the image these are absolute link-time addresses (offsets from the part's start),
// rebased by moved_image_entry (see globals.h); on the host they are the globals' own addresses.
[[gnu::section(".data.global_address_table")]] global_address_table_entries global_address_table = {
    &serial_base_port, &boot_block, &stub_heap_end, &stub_heap_start};
}
