// The processor check: levels 3, 4, family and 64, the feature words, the vendor fix-ups, and the two
// messages with the level names and the feature names.
#include <gtest/gtest.h>

#include "setup/cpu_check.h"
#include "tests/unit/setup/setup_fixture.h"

namespace {

// A 386 cannot toggle this flag, which is how level 3 is told from level 4 when CPUID gives no
// family.
constexpr u32 eflags_ac = 0x40000;
constexpr u32 sse2 = 1u << 26;
constexpr u32 sse = 1u << 25;
constexpr u32 cx8 = 1u << 8;
constexpr u32 pae = 1u << 6;
constexpr u32 vendor_centaur[3] = {0x746e6543, 0x48727561, 0x736c7561};
constexpr u32 vendor_transmeta[3] = {0x756e6547, 0x54656e69, 0x3638784d};

// Each test shapes the fake processor (leaves, flags, MSRs), then runs assess_cpu for the verdict
// alone or require_cpu for the verdict and its message, and reads what was measured from
// setup_cpu. Measurements persist until reset(), so a test that changes the processor midway must
// reset first and set it up again.
class CpuCheck : public setup_state::SetupTest {
protected:
    // Leaf 1's EAX for a family and model (model above 15 through the extended model field).
    static u32 signature(u32 family, u32 model) { return family << 8 | (model & 0xf) << 4 | (model >> 4) << 16; }

};

TEST_F(CpuCheck, AFitProcessorPassesSilently) {
    setup_state::fit_processor();
    s32 level = 0, required = 0;
    // A non-null start value, so the null seen afterwards proves that assess_cpu stored it and did
    // not just leave the pointer alone.
    const u32* missing = reinterpret_cast<const u32*>(1);
    EXPECT_EQ(assess_cpu(&level, &required, &missing), 0);
    EXPECT_EQ(level, 64);
    EXPECT_EQ(required, 64);
    EXPECT_EQ(missing, nullptr);
    // 0x3a does not fit the four-bit model field: 0xa comes from the low field and 3 from the
    // extended one.
    EXPECT_EQ(setup_cpu.cpu_model, 0x3a);
    EXPECT_EQ(setup_cpu.feature_words[0], required_leaf1_edx);
    EXPECT_EQ(setup_cpu.feature_words[1], extended_edx_long_mode);
    EXPECT_EQ(setup_cpu.feature_words[4], 1u);
    EXPECT_EQ(setup_cpu.feature_words[6], 1u);
    EXPECT_EQ(setup_cpu.vendor_words[0], vendor_intel[0]);
    EXPECT_EQ(setup_cpu.vendor_words[1], vendor_intel[1]);
    EXPECT_EQ(setup_cpu.vendor_words[2], vendor_intel[2]);

    reset();  // the features are measured once per boot: a fresh one for require_cpu
    setup_state::fit_processor();
    EXPECT_EQ(require_cpu(), 0);
    EXPECT_EQ(screen(), "");
}

TEST_F(CpuCheck, LevelsWithoutLongModeAndTheirNames) {
    struct level_case {
        const char* what;
        bool ac_toggles;
        bool has_cpuid;
        u32 max_leaf;
        u32 leaf1_eax;
        u32 leaf1_edx;
        s32 level;
        const char* name;
    };
    // No row offers long mode, so all fail. Without a usable leaf 1 the AC flag alone decides
    // between 3 and 4; a maximum leaf of 0x10000 counts as unusable, so that row gives 4 although
    // its signature says family 6. Otherwise the family is the level, but the printed name stops
    // at i686, as family 15 shows. The last row lacks features as well and still gets the level
    // message.
    const level_case cases[] = {
        {"386 without CPUID", false, false, 0, 0, 0, 3, "i386"},
        {"486: AC toggles, no ID flag", true, false, 0, 0, 0, 4, "i486"},
        {"CPUID with maximum leaf 0", true, true, 0, 0, 0, 4, "i486"},
        {"386-class with CPUID leaf 0 only", false, true, 0, 0, 0, 3, "i386"},
        {"nonsense maximum leaf", true, true, 0x10000, signature(6, 1), required_leaf1_edx, 4, "i486"},
        {"family 5", true, true, 1, signature(5, 2), required_leaf1_edx, 5, "i586"},
        {"family 6", true, true, 1, signature(6, 15), required_leaf1_edx, 6, "i686"},
        {"family 15", true, true, 1, signature(15, 2), required_leaf1_edx, 15, "i686"},
        {"family 6, features missing too", true, true, 1, signature(6, 1), 0, 6, "i686"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int run = 0; run < 2; ++run) {
            // The level and the message are checked in separate runs, because a second assessment
            // without a reset would reuse the first one's measurements.
            reset();
            if (!c.ac_toggles) cpu().fixed_flags = eflags_ac;
            cpu().id_flag_changeable = c.has_cpuid;
            cpu().leaves[0] = {c.max_leaf, 0, 0, 0};
            cpu().leaves[1] = {c.leaf1_eax, 0, 0, c.leaf1_edx};
            if (run == 0) {
                s32 level = 0;
                EXPECT_EQ(assess_cpu(&level, nullptr, nullptr), -1);
                EXPECT_EQ(level, c.level);
            } else {
                EXPECT_EQ(require_cpu(), -1);
                EXPECT_EQ(screen(), std::string("This kernel requires an x86-64 CPU, but only detected an ") + c.name +
                                        " CPU.\r\n");
            }
        }
    }
}

TEST_F(CpuCheck, AnExtendedRangeOfNonsenseHidesLongMode) {
    setup_state::fit_processor();
    // A maximum of 0x80010000 is not accepted as an extended range, so the long-mode bit in leaf
    // 0x80000001 is never picked up and the level stays at the family, 6.
    cpu().leaves[0x80000000] = {0x80010000, 0, 0, 0};
    EXPECT_EQ(require_cpu(), -1);
    EXPECT_EQ(setup_cpu.cpu_level, 6);
    EXPECT_EQ(setup_cpu.feature_words[1], 0u);
}

TEST_F(CpuCheck, FeatureWordsWithoutCpuid) {
    cpu().id_flag_changeable = false;
    assess_cpu(nullptr, nullptr, nullptr);
    EXPECT_EQ(setup_cpu.feature_words[0], 1u);  // the x87 probe's bit only
    // A processor without the ID flag may not have the CPUID instruction at all, and executing it
    // there would raise an invalid-opcode fault.
    EXPECT_TRUE(cpu().cpuid_log.empty());

    reset();
    cpu().id_flag_changeable = false;
    real_mode().fpu = {0xffff, 0xffff};  // no x87 unit: nothing was stored
    assess_cpu(nullptr, nullptr, nullptr);
    EXPECT_EQ(setup_cpu.feature_words[0], 0u);
    EXPECT_TRUE(cpu().cpuid_log.empty());

    reset();
    cpu().id_flag_changeable = false;
    real_mode().fpu = {0x0000, 0x0000};  // a status of 0 but a control word that FNINIT cannot have left
    assess_cpu(nullptr, nullptr, nullptr);
    EXPECT_EQ(setup_cpu.feature_words[0], 0u);
}

TEST_F(CpuCheck, ClearsEmulationAndTaskSwitchedBeforeTheX87Probe) {
    // 0x1c is emulation (4), task switched (8) and bit 4 (0x10). Either of the first two would
    // make an x87 instruction trap, so they must go before the probe, while bit 4 has to survive:
    // 0x1c becomes 0x10.
    real_mode().cr0 = 0x1c;
    assess_cpu(nullptr, nullptr, nullptr);
    EXPECT_EQ(real_mode().cr0, 0x10u);
}

TEST_F(CpuCheck, EflagsBitWritableRestoresTheFlags) {
    cpu().eflags = 0x246;
    cpu().id_flag_changeable = false;
    EXPECT_EQ(eflags_bit_writable(eflags_id), 0);
    EXPECT_EQ(eflags_bit_writable(eflags_ac), 1);
    // One changeable bit in the mask is enough for 1, even though the ID flag is fixed here.
    EXPECT_EQ(eflags_bit_writable(eflags_ac | eflags_id), 1);
    EXPECT_EQ(cpu().eflags, 0x246u);
}

TEST_F(CpuCheck, FeaturesAreMeasuredOncePerBoot) {
    setup_state::fit_processor();
    assess_cpu(nullptr, nullptr, nullptr);
    const size_t leaves_read = cpu().cpuid_log.size();
    EXPECT_TRUE(features_loaded);
    load_cpu_features();
    EXPECT_EQ(cpu().cpuid_log.size(), leaves_read);
}

TEST_F(CpuCheck, MissingFeaturesAreNamedInOrder) {
    setup_state::fit_processor();
    // Clears bits 26, 8 and 0; the message lists them from the lowest bit up, with a space after
    // each name.
    cpu().leaves[1].edx &= ~(sse2 | cx8 | 1u);
    EXPECT_EQ(require_cpu(), -1);
    EXPECT_EQ(screen(), "This kernel requires the following features not present on the CPU:\r\nfpu cx8 sse2 \r\n");
}

TEST_F(CpuCheck, LongModeMissingWithFamilyFifteenPrintsOnlyTheLevel) {
    setup_state::fit_processor();
    // sse2 is missing too, but the level is judged first and its message replaces the feature
    // list.
    cpu().leaves[1] = {signature(15, 4), 0, 0, required_leaf1_edx & ~sse2};
    cpu().leaves[0x80000001] = {0, 0, 0, 0};
    EXPECT_EQ(require_cpu(), -1);
    EXPECT_EQ(screen(), "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n");
}

TEST_F(CpuCheck, AmdWithSseDisabledIsFixedSilently) {
    setup_state::fit_processor(vendor_amd);
    cpu().leaves[1].edx &= ~(sse | sse2);
    cpu().sse_bits_unlocked_by_hwcr = sse | sse2;
    // The extra bit 0 shows that the fix-up clears only the disable bit and writes the rest back.
    // The features must then be read again, as the fake reveals the SSE bits only after that
    // write.
    cpu().msrs[msr_amd_hwcr] = amd_hwcr_sse_disable | 0x1;
    EXPECT_EQ(require_cpu(), 0);
    EXPECT_EQ(screen(), "");
    EXPECT_EQ(cpu().msrs[msr_amd_hwcr], 0x1u);
    EXPECT_EQ(setup_cpu.cpu_level, 64);
    EXPECT_EQ(setup_cpu.feature_words[0], required_leaf1_edx);
}

TEST_F(CpuCheck, AmdFixupNeedsOnlySseMissing) {
    setup_state::fit_processor(vendor_amd);
    // With cx8 gone as well, unlocking SSE could not make the processor fit, so the register must
    // not even be read.
    cpu().leaves[1].edx &= ~(sse | cx8);
    cpu().sse_bits_unlocked_by_hwcr = sse;
    cpu().msrs[msr_amd_hwcr] = amd_hwcr_sse_disable;
    cpu().msr_log.clear();
    const u32* missing = nullptr;
    EXPECT_EQ(assess_cpu(nullptr, nullptr, &missing), -1);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing[0], sse | cx8);
    EXPECT_TRUE(cpu().msr_log.empty());
}

TEST_F(CpuCheck, CentaurWithHiddenCx8IsFixed) {
    setup_state::fit_processor(vendor_centaur);
    cpu().leaves[1] = {signature(6, 9), 0, 0, required_leaf1_edx & ~cx8};
    // The fix-up sets 0x82 in the low half, 0x01 | 0x82 = 0x83, and must carry the 1 in the high
    // half through unchanged.
    cpu().msrs[0x1107] = 0x100000001;
    EXPECT_EQ(require_cpu(), 0);
    EXPECT_EQ(cpu().msrs[0x1107], 0x100000083u);
    EXPECT_TRUE(setup_cpu.feature_words[0] & cx8);

    reset();  // model 5 or less: no fix-up
    setup_state::fit_processor(vendor_centaur);
    cpu().leaves[1] = {signature(5, 5), 0, 0, required_leaf1_edx & ~cx8};
    EXPECT_EQ(require_cpu(), -1);
    EXPECT_TRUE(cpu().msr_log.empty());
}

TEST_F(CpuCheck, TransmetaReadsLeafOneWithTheMaskOpenedAndRestoresIt) {
    setup_state::fit_processor(vendor_transmeta);
    cpu().bits_hidden_by_feature_mask = pae | cx8;
    const u32 msr = 0x80860004;
    cpu().msrs[msr] = 0x1234567800ff00ffull;
    EXPECT_EQ(require_cpu(), 0);
    EXPECT_EQ(setup_cpu.feature_words[0], required_leaf1_edx);
    // Exactly one read and two writes: the low half is opened to all ones with the high half kept,
    // and the value first read is put back. Leaf 1 has to be read between the writes, since pae
    // and cx8 are hidden again after the second.
    const std::vector<msr_access> expected = {
        {false, msr, 0x1234567800ff00ffull},
        {true, msr, 0x12345678ffffffffull},
        {true, msr, 0x1234567800ff00ffull},
    };
    EXPECT_EQ(cpu().msr_log, expected);
}

TEST_F(CpuCheck, IntelPaeFixupOnlyOnLevelSixWhichLongModeNeverLeaves) {
    // A long-mode processor is level 64, so the PAE fix-up and its "forcepae" lookup never run.
    setup_state::fit_processor();
    cpu().leaves[1] = {signature(6, 13), 0, 0, required_leaf1_edx & ~pae};
    // The option is supplied so that its absence cannot be the reason why pae stays missing.
    setup_block.protocol_header.command_line_address = put_command_line(0x20000, "forcepae");
    EXPECT_EQ(require_cpu(), -1);
    EXPECT_EQ(screen(), "This kernel requires the following features not present on the CPU:\r\npae \r\n");
}

}  // namespace
