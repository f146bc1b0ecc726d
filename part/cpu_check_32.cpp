// The processor fitness test of the 32-bit road, with the Intel execute-disable and AMD SSE fix-ups.
// Built as 32-bit code with no data and no relocations: the image carries its bytes verbatim.
#include "part/cpu_check_32.h"

#include "platform/cpu_registers_32.h"

namespace {

bool vendor_is(const cpuid_result& leaf0, const u32 (&vendor)[3]) {
    return leaf0.ebx == vendor[0] && leaf0.edx == vendor[1] && leaf0.ecx == vendor[2];
}

bool has_sse(u32 leaf1_edx) { return (leaf1_edx & leaf1_edx_sse_bits) == leaf1_edx_sse_bits; }

}  // namespace

extern "C" u32 long_mode_check() {
    // CPUID is present when the ID flag can be changed.
    const u32 flags = cpu_read_flags();
    cpu_write_flags(flags ^ eflags_id);
    if (((cpu_read_flags() ^ flags) & eflags_id) == 0) return 1;

    const cpuid_result leaf0 = cpu_cpuid(0);
    if (leaf0.eax < 1) return 1;

    bool amd = false;
    if (vendor_is(leaf0, vendor_amd)) {
        amd = true;
    } else if (vendor_is(leaf0, vendor_intel)) {
        const u32 signature = cpu_cpuid(1).eax;
        const u32 family = (signature & 0x0ff00f00) >> 8;  // family, extended family from bit 12
        const u32 model = (signature & 0x000f00f0) >> 4;   // model, extended model from bit 12
        if (family > 6 || (family == 6 && model >= 0xd)) {
            const u64 misc = cpu_read_msr(msr_misc_enable);
            if (misc & misc_enable_xd_disable) cpu_write_msr(msr_misc_enable, misc & ~misc_enable_xd_disable);
        }
    }

    u32 features = cpu_cpuid(1).edx;
    if (!has_sse(features)) {
        if (!amd) return 1;
        cpu_write_msr(msr_amd_hwcr, cpu_read_msr(msr_amd_hwcr) & ~amd_hwcr_sse_disable);
        features = cpu_cpuid(1).edx;
        if (!has_sse(features)) return 1;
    }
    if ((features & required_leaf1_edx) != required_leaf1_edx) return 1;

    if (cpu_cpuid(0x80000000).eax < 0x80000001) return 1;
    if (!(cpu_cpuid(0x80000001).edx & extended_edx_long_mode)) return 1;
    return 0;
}
