// The test kernel's expectations, read from kt.NAME=VALUE words of the kernel command line.
#pragma once

#include "image/types.h"
#include "testkernel/bios_checks.h"
#include "testkernel/efi_checks.h"
#include "testkernel/video_checks.h"

struct kt_expectations {
    bool has_block;
    u64 block;  // kt.block=ADDR: the block address in RSI
    bool has_output;
    u64 output;  // kt.output=ADDR: the address the kernel runs at (its first byte)
    u8 flag_mask;
    u8 flag_values;  // kt.startup_flags_bitN=0|1, N = 0..7
    bool has_screen;
    u32 screen_columns;
    u32 screen_rows;  // kt.screen=COLSxROWS: text_columns and text_rows (0x0: no text screen)
    bool has_initrd_size;
    u64 initrd_size;  // kt.initrd_size=N
    bool has_initrd_crc32;
    u32 initrd_crc32;  // kt.initrd_crc32=CRC: CRC-32 of the initrd's bytes
    bool has_memory_ranges;
    u64 memory_ranges_min;  // kt.memory_ranges=N: at least N ranges, one usable range holding the kernel
    bool has_firmware;
    u8 firmware[4];  // kt.firmware=EL64|EL32: the loader signature of firmware_info
    bool has_raw_copy_cleaned;
    u64 raw_copy_cleaned;  // kt.raw_copy_cleaned=0|1: whether the block's raw-copy ranges all read zero
    bool has_sentinel;
    u64 sentinel_start;
    u64 sentinel_end;  // kt.sentinel=START-END: the range still holds the loader's sentinel fill
    bool has_interrupts;
    bool interrupts_on;  // kt.interrupts=on|off: RFLAGS.IF at entry
    bool halt_at_end;    // kt.exit=halt: halt after the verdict instead of ending QEMU
    kt_efi_expectations efi;  // the EFI roads' options (efi_checks.h)
    kt_bios_expectations bios;  // what the real-mode setup gathered (bios_checks.h)
    kt_video_expectations video;  // the text screen the setup chose (video_checks.h)
};

// Fills the expectations from a command line; every unknown or malformed kt. word prints a failing
// "KT: option" line.
void parse_expectations(const u8* command_line, u64 length, kt_expectations& out);
// A whole text as an unsigned number, decimal or with 0x in hex; false on an empty text, a stray
// character or overflow.
bool parse_kt_number(const u8* bytes, u64 length, u64& out);
