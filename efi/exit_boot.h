// Leaving boot services: the final memory map, ExitBootServices and the block's memory-range table.
#pragma once

#include "image/boot_parameter_block.h"
#include "image/types.h"
#include "image/x86.h"

enum class exit_boot_result {
    done,                    // boot services ended, the block's tables written
    failed_with_services,    // boot services still on; "exit_boot() failed!\n" printed
    failed_after_exit,       // boot services ended, the conversion failed; nothing printed
};

// Uses current_system_table and the current record's image handle and width.
exit_boot_result exit_boot(boot_parameter_block* block);

// Turns the map named by the block's firmware_info into memory_ranges, the ranges beyond 128 into the
// overflow buffer (linked as a range_overflow_record); false when that buffer is missing or too small.
bool efi_convert_memory_map(boot_parameter_block* block, u64 overflow, u64 overflow_size);

// kernel_gdt: 256 entries, limit 0x800 (also its size in bytes); the three entries that are not zero.
constexpr u16 kernel_gdt_limit = 0x800;
constexpr u64 kernel_gdt_code = descriptor_code32;  // 0x10: flat 4 GiB 32-bit code
constexpr u64 kernel_gdt_data = descriptor_data;    // 0x18: flat 4 GiB data
constexpr u64 kernel_gdt_tss = descriptor_tss;      // 0x20: available task-state segment, base 0, limit 0
