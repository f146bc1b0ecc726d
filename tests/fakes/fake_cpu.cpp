// The fake processor behind platform/cpu_registers_32.h in host tests.
#include "tests/fakes/fake_cpu.h"

#include "image/x86.h"

namespace {
// The processor all the routines below share, created on first use and replaced by reset_cpu.
fake_cpu* current = nullptr;
constexpr u32 transmeta_feature_mask = 0x80860004;
}

fake_cpu& cpu() {
    if (!current) reset_cpu();
    return *current;
}

void reset_cpu() {
    delete current;
    current = new fake_cpu;
}

cpuid_result cpu_cpuid(u32 leaf) {
    fake_cpu& c = cpu();
    c.cpuid_log.push_back(leaf);
    auto it = c.leaves.find(leaf);
    cpuid_result r = it == c.leaves.end() ? cpuid_result{} : it->second;
    // Reads the register map directly, so msr_log gains no entry. A register nobody set counts as
    // 0, which here means the bits are shown.
    if (leaf == 1 && c.sse_bits_unlocked_by_hwcr && !(c.msrs[msr_amd_hwcr] & amd_hwcr_sse_disable))
        r.edx |= c.sse_bits_unlocked_by_hwcr;
    if (leaf == 1 && c.bits_hidden_by_feature_mask && u32(c.msrs[transmeta_feature_mask]) != 0xffffffff)
        r.edx &= ~c.bits_hidden_by_feature_mask;
    return r;
}

u64 cpu_read_msr(u32 msr) {
    fake_cpu& c = cpu();
    const u64 value = c.msrs[msr];
    c.msr_log.push_back({false, msr, value});
    return value;
}

void cpu_write_msr(u32 msr, u64 value) {
    fake_cpu& c = cpu();
    c.msrs[msr] = value;
    c.msr_log.push_back({true, msr, value});
}

u32 cpu_read_flags() { return cpu().eflags; }

void cpu_write_flags(u32 flags) {
    fake_cpu& c = cpu();
    // Fixed bits keep their present value. With id_flag_changeable false, writing the ID bit over
    // 0x2 leaves 0x2, as on a processor without CPUID.
    const u32 fixed = c.fixed_flags | (c.id_flag_changeable ? 0 : eflags_id);
    flags = (flags & ~fixed) | (c.eflags & fixed);
    c.eflags = flags | 0x2;
}
