// The setup's processor check against the recorded CPUID answers of real processors
// (tests/support/recorded_cpuid.h): fit and silent exactly when the processor runs 64-bit code, else the
// level message with the level the processor has.
#include <gtest/gtest.h>

#include <string>

#include "setup/cpu_check.h"
#include "tests/support/recorded_cpuid.h"
#include "tests/unit/setup/setup_fixture.h"

namespace {

constexpr u32 eflags_ac = 0x40000;

class RecordedProcessors : public setup_state::SetupTest {
protected:
    void load(const recorded_cpuid::processor& p) {
        reset();
        if (!p.ac_flag) cpu().fixed_flags = eflags_ac;
        cpu().id_flag_changeable = p.id_flag;
        for (const auto& a : p.leaves) cpu().leaves[a.leaf] = {a.eax, a.ebx, a.ecx, a.edx};
    }
};

TEST_F(RecordedProcessors, SetupCheck) {
    for (const auto& p : recorded_cpuid::processors) {
        SCOPED_TRACE(std::string(p.model) + " (" + p.processor + ")");
        load(p);
        EXPECT_EQ(require_cpu() == 0, p.long_mode);
        const std::string expected =
            p.long_mode ? ""
                        : std::string("This kernel requires an x86-64 CPU, but only detected an ") + p.level +
                              " CPU.\r\n";
        EXPECT_EQ(screen(), expected);
    }
}

}  // namespace
