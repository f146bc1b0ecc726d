// A fake processor for host tests of the long-mode check: scripted CPUID leaves, model-specific
// registers that log every access, and an EFLAGS register whose ID bit may be fixed.
#pragma once

#include <map>
#include <vector>

#include "platform/cpu_registers_32.h"

struct msr_access {
    bool is_write;
    u32 msr;
    u64 value;
    bool operator==(const msr_access&) const = default;
};

struct fake_cpu {
    std::map<u32, cpuid_result> leaves;  // absent leaves read as zeros
    std::map<u32, u64> msrs;
    std::vector<msr_access> msr_log;
    std::vector<u32> cpuid_log;
    u32 eflags = 0x2;
    bool id_flag_changeable = true;
    u32 fixed_flags = 0;  // further EFLAGS bits that writes cannot change (the AC flag on a 386)
    // AMD: clearing bit 15 of the hardware configuration register makes these leaf-1 EDX bits appear.
    u32 sse_bits_unlocked_by_hwcr = 0;
    // Transmeta: leaf 1 EDX shows these bits only while the low half of the CPUID feature mask is all ones.
    u32 bits_hidden_by_feature_mask = 0;
};

fake_cpu& cpu();
void reset_cpu();
