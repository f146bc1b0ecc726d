// Globals of the extractor. They live in its zeroed data area; four of them are reached through
// global_address_table.
//
// Why the table: the part is linked at offset 0 and runs first wherever it was loaded, then in its copy
// above the output buffer. Code reaches its data relative to the instruction pointer, except these four
// globals, which it reaches through the absolute addresses in the table. The build leaves the entries as
// offsets from the part's start; moved_image_entry adds the copy's base to each, so from then on they point
// into the copy's data area. Before that the entries are not addresses: code that can run before the
// rebasing (the entry slots, the EFI stub, the run-time) must not reach these globals or any extractor code
// that does. tools/check_pre_rebase.py enforces this at link time.
#pragma once

#include "image/boot_parameter_block.h"
#include "image/types.h"

extern "C" {
extern boot_parameter_block* boot_block;
extern u64 screen_memory;
extern u32 screen_index_port;
extern u32 screen_rows;
extern u32 screen_columns;
extern u64 stub_heap_start;
extern u64 stub_heap_end;
extern u64 stub_heap_next;
extern s32 stub_heap_live;
extern u32 serial_base_port;

// Link-time addresses of four globals; the image's start-up code adds the run-time base to each entry.
struct global_address_table_entries {
    u32* serial_base_port;
    boot_parameter_block** boot_block;
    u64* stub_heap_end;
    u64* stub_heap_start;
};
extern global_address_table_entries global_address_table;
}
static_assert(sizeof(global_address_table_entries) == 4 * 8);

// Accessors for the four globals that the code reaches through the table.
inline u32& serial_port_global() { return *global_address_table.serial_base_port; }
inline boot_parameter_block*& boot_block_global() { return *global_address_table.boot_block; }
inline u64& heap_end_global() { return *global_address_table.stub_heap_end; }
inline u64& heap_start_global() { return *global_address_table.stub_heap_start; }
