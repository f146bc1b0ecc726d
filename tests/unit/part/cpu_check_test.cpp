// The long-mode check: CPUID presence, the vendor fix-ups and the required features.
#include <gtest/gtest.h>

#include "part/cpu_check_32.h"
#include "tests/fakes/fake_cpu.h"

namespace {

// Builds EAX of CPUID leaf 1 from its fields: family 6, model 0xd gives 0x6d0, and family 6, model
// 0 with extended model 1 gives 0x10600. Nothing is masked, so a model above 0xf would spill into
// the family; pass its upper part as ext_model.
constexpr u32 intel_signature(u32 family, u32 model, u32 ext_model = 0, u32 ext_family = 0) {
    return (ext_family << 20) | (ext_model << 16) | (family << 8) | (model << 4);
}

class LongModeCheck : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    // A fresh processor: what every test starts from, and each case of a table.
    void reset() { reset_cpu(); }

    // A processor with every required feature and long mode, of the given vendor.
    void fit_processor(const u32 (&vendor)[3], u32 signature = 0) {
        // The vendor words are in the order EBX, EDX, ECX, in which the vendor string reads, while
        // the result lists EAX, EBX, ECX, EDX; hence index 2 before index 1.
        cpu().leaves[0] = {1, vendor[0], vendor[2], vendor[1]};
        cpu().leaves[1] = {signature, 0, 0, required_leaf1_edx};
        // The highest extended leaf; it has to reach 0x80000001 for the long mode bit there to
        // count.
        cpu().leaves[0x80000000] = {0x80000008, 0, 0, 0};
        cpu().leaves[0x80000001] = {0, 0, 0, extended_edx_long_mode};
    }

    // Keeps the order of the log, so a read followed by a write can be compared as a sequence
    // while accesses to other MSRs are ignored.
    std::vector<msr_access> accesses_of(u32 msr) const {
        std::vector<msr_access> out;
        for (const auto& a : cpu().msr_log)
            if (a.msr == msr) out.push_back(a);
        return out;
    }
};

constexpr u32 vendor_other[3] = {0x746e6543, 0x48727561, 0x736c7561};  // "CentaurHauls"

TEST_F(LongModeCheck, FitProcessorsOfEveryVendorPass) {
    for (const auto* vendor : {&vendor_amd, &vendor_intel, &vendor_other}) {
        reset();
        fit_processor(*vendor);
        EXPECT_EQ(long_mode_check(), 0u);
    }
}

TEST_F(LongModeCheck, WithoutAChangeableIdFlagNoCpuidRuns) {
    fit_processor(vendor_intel);
    // The processor is fit in all other respects, so only the fixed ID flag can cause the failure.
    cpu().id_flag_changeable = false;
    EXPECT_EQ(long_mode_check(), 1u);
    EXPECT_TRUE(cpu().cpuid_log.empty());
}

TEST_F(LongModeCheck, MissingFeaturesMakeTheProcessorUnfit) {
    struct unfit_case {
        const char* what;
        u32 leaf;
        u32 eax;
        u32 edx;
    } cases[] = {
        {"no standard leaf 1", 0, 0, 0},
        {"no pae", 1, 0, required_leaf1_edx & ~0x40u},
        {"no cmov", 1, 0, required_leaf1_edx & ~0x8000u},
        {"no fpu", 1, 0, required_leaf1_edx & ~0x1u},
        {"no extended leaf 0x80000001", 0x80000000, 0x80000000, 0},
        {"no long mode", 0x80000001, 0, ~extended_edx_long_mode},
    };
    for (const auto& c : cases) {
        reset();
        fit_processor(vendor_intel);
        cpuid_result& leaf = cpu().leaves[c.leaf];
        if (c.leaf == 0)
            leaf.eax = c.eax;
        else if (c.leaf == 0x80000000)
            leaf.eax = c.eax;
        else
            leaf.edx = c.edx;
        EXPECT_EQ(long_mode_check(), 1u) << c.what;
    }
}

TEST_F(LongModeCheck, IntelExecuteDisableFixUpByFamilyAndModel) {
    struct intel_case {
        u32 signature;
        bool reads_misc_enable;
    } cases[] = {
        {intel_signature(6, 0xc), false},
        {intel_signature(6, 0xd), true},
        {intel_signature(6, 0x0, 1), true},  // extended model makes the model 0x10
        {intel_signature(0xf, 0), true},
        {intel_signature(5, 0xf), false},
    };
    for (const auto& c : cases) {
        for (bool xd_disabled : {false, true}) {
            reset();
            fit_processor(vendor_intel, c.signature);
            const u64 misc = 0x850089 | (xd_disabled ? misc_enable_xd_disable : 0);
            cpu().msrs[msr_misc_enable] = misc;
            EXPECT_EQ(long_mode_check(), 0u);
            std::vector<msr_access> expected;
            if (c.reads_misc_enable) {
                expected.push_back({false, msr_misc_enable, misc});
                if (xd_disabled) expected.push_back({true, msr_misc_enable, 0x850089});
            }
            EXPECT_EQ(accesses_of(msr_misc_enable), expected) << std::hex << c.signature << " " << xd_disabled;
        }
    }
}

TEST_F(LongModeCheck, AmdGetsOneSseFixUp) {
    fit_processor(vendor_amd);
    // SSE is hidden until the write to the HWCR register brings it back, so a pass means the
    // features were read again after the fix-up.
    cpu().leaves[1].edx &= ~leaf1_edx_sse_bits;
    cpu().msrs[msr_amd_hwcr] = 0x1008000;
    cpu().sse_bits_unlocked_by_hwcr = leaf1_edx_sse_bits;
    EXPECT_EQ(long_mode_check(), 0u);
    const std::vector<msr_access> expected = {{false, msr_amd_hwcr, 0x1008000}, {true, msr_amd_hwcr, 0x1000000}};
    // Compares the whole log: one read, one write with just 0x8000 cleared, and no access to
    // Intel's register.
    EXPECT_EQ(cpu().msr_log, expected);
}

TEST_F(LongModeCheck, AmdWhoseSseStaysMissingFailsAfterOneWrite) {
    fit_processor(vendor_amd);
    cpu().leaves[1].edx &= ~0x04000000u;  // sse2 missing, the fix-up does not help
    cpu().msrs[msr_amd_hwcr] = amd_hwcr_sse_disable;
    EXPECT_EQ(long_mode_check(), 1u);
    // One read and one write; a second attempt at the fix-up would make the list longer.
    ASSERT_EQ(accesses_of(msr_amd_hwcr).size(), 2u);
    EXPECT_TRUE(accesses_of(msr_amd_hwcr)[1].is_write);
}

TEST_F(LongModeCheck, OtherVendorWithoutSseFailsWithoutTouchingAnyMsr) {
    fit_processor(vendor_other);
    cpu().leaves[1].edx &= ~0x02000000u;
    EXPECT_EQ(long_mode_check(), 1u);
    // The fix-up registers belong to particular vendors, and accessing an MSR the processor lacks
    // raises a general protection fault.
    EXPECT_TRUE(cpu().msr_log.empty());
}

}  // namespace
