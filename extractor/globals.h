// Globals of the extractor. They live in its zeroed data area; four of them are reached through
// global_address_table, whose entries moved_image_entry rebases to the moved copy.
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
