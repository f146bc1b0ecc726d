// The 32-bit entry's long-mode check against the recorded CPUID answers of real processors
// (tests/support/recorded_cpuid.h): fit exactly when the processor runs 64-bit code.
#include <gtest/gtest.h>

#include "part/cpu_check_32.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/support/recorded_cpuid.h"

namespace {

void load(const recorded_cpuid::processor& p) {
    reset_cpu();
    cpu().id_flag_changeable = p.id_flag;
    for (const auto& a : p.leaves) cpu().leaves[a.leaf] = {a.eax, a.ebx, a.ecx, a.edx};
}

TEST(RecordedProcessors, LongModeCheckOfThe32BitEntry) {
    for (const auto& p : recorded_cpuid::processors) {
        load(p);
        EXPECT_EQ(long_mode_check() == 0, p.long_mode) << p.model << " (" << p.processor << ")";
    }
}

TEST(RecordedProcessors, TheRecordingsSpanVendorsAndBothVerdicts) {
    int fit = 0, unfit = 0, intel = 0, amd = 0, other = 0;
    for (const auto& p : recorded_cpuid::processors) {
        (p.long_mode ? fit : unfit) += 1;
        const u32 ebx = p.leaves[0].ebx;
        (ebx == vendor_intel[0] ? intel : ebx == vendor_amd[0] ? amd : other) += 1;
    }
    EXPECT_GE(fit, 5);
    EXPECT_GE(unfit, 5);
    EXPECT_GE(intel, 5);
    EXPECT_GE(amd, 5);
    EXPECT_GE(other, 1);
}

}  // namespace
