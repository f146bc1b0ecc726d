// Processor facts the stages program directly (Intel SDM vol. 3A, 2.5 and 4.1; AMD APM vol. 2, 3.1.7).
#pragma once

#include "image/types.h"

constexpr u32 msr_efer = 0xc0000080;
constexpr u32 efer_long_mode_enable_bit = 8;
constexpr u32 efer_long_mode_active_bit = 10;  // set by the processor while long mode is active
constexpr u32 cr0_protection_enable = 0x1;
constexpr u32 cr0_task_switched = 0x8;
constexpr u32 cr0_paging = 0x80000000;
constexpr u32 cr4_pae = 0x20;
// 5-level paging and control-flow enforcement: neither may be on where the image enters long mode with its
// 4-level tables and a CR0 without write protection.
constexpr u32 cr4_la57 = 0x1000;
constexpr u32 cr4_cet = 0x800000;
constexpr u32 eflags_zero = 0x40;
constexpr u32 eflags_id = 0x200000;

// The flat descriptors of every descriptor table the image builds (Intel SDM vol. 3A, 3.4.5 and 7.2.3):
// base 0, limit 0xfffff in 4 KiB units, present, ring 0.
constexpr u64 descriptor_code64 = 0x00af9a000000ffff;  // 64-bit code, execute/read
constexpr u64 descriptor_code32 = 0x00cf9a000000ffff;  // 32-bit code, execute/read
constexpr u64 descriptor_data = 0x00cf92000000ffff;    // 32-bit data, read/write
constexpr u64 descriptor_tss = 0x0080890000000000;     // available task-state segment, base 0, limit 0

// The operand of LGDT/SGDT: a 16-bit limit, then the base (32 bits in 32-bit mode, 64 bits in 64-bit mode).
constexpr u32 descriptor_register_size_32 = 6;
constexpr u32 descriptor_register_size_64 = 10;

// The processor that a 64-bit kernel needs, as CPUID reports it.
// Vendor strings as CPUID leaf 0 returns them in EBX, EDX, ECX.
constexpr u32 vendor_amd[3] = {0x68747541, 0x69746e65, 0x444d4163};    // "AuthenticAMD"
constexpr u32 vendor_intel[3] = {0x756e6547, 0x49656e69, 0x6c65746e};  // "GenuineIntel"

// Leaf 1 EDX: fpu, pse, msr, pae, cx8, cmov, fxsr, sse, sse2.
constexpr u32 required_leaf1_edx = 0x07008169;
constexpr u32 leaf1_edx_sse_bits = 0x06000000;
// Leaf 0x80000001 EDX: long mode.
constexpr u32 extended_edx_long_mode = 0x20000000;

// IA32_MISC_ENABLE: bit 34 disables the execute-disable feature.
constexpr u32 msr_misc_enable = 0x1a0;
constexpr u64 misc_enable_xd_disable = u64(1) << 34;
// AMD hardware configuration register: bit 15 disables SSE.
constexpr u32 msr_amd_hwcr = 0xc0010015;
constexpr u64 amd_hwcr_sse_disable = u64(1) << 15;
