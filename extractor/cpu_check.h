// The long-mode check of the 32-bit entry: is this processor fit to run the 64-bit kernel?
#pragma once

#include "image/types.h"

// Steps 2 to 7 of the check: 0 when the processor is fit, 1 when it is not. The 32-bit entry calls it
// through check_cpu_long_mode (cpu_check_entry.S), which saves EFLAGS, runs it with EFLAGS 0 and
// restores them exactly.
extern "C" u32 long_mode_check();

// Vendor strings as CPUID leaf 0 returns them in EBX, EDX, ECX.
constexpr u32 vendor_amd[3] = {0x68747541, 0x69746e65, 0x444d4163};    // "AuthenticAMD"
constexpr u32 vendor_intel[3] = {0x756e6547, 0x49656e69, 0x6c65746e};  // "GenuineIntel"

// Leaf 1 EDX: fpu, pse, msr, pae, cx8, cmov, fxsr, sse, sse2.
constexpr u32 required_leaf1_edx = 0x07008169;
constexpr u32 leaf1_edx_sse_bits = 0x06000000;
// Leaf 0x80000001 EDX: long mode.
constexpr u32 extended_edx_long_mode = 0x20000000;
constexpr u32 eflags_id = 0x200000;

// IA32_MISC_ENABLE: bit 34 disables the execute-disable feature.
constexpr u32 msr_misc_enable = 0x1a0;
constexpr u64 misc_enable_xd_disable = u64(1) << 34;
// AMD hardware configuration register: bit 15 disables SSE.
constexpr u32 msr_amd_hwcr = 0xc0010015;
constexpr u64 amd_hwcr_sse_disable = u64(1) << 15;
