// The setup's processor check: EFLAGS toggles, the x87 probe and CPUID; the AMD, Centaur, Transmeta and
// Intel fix-ups; and the two messages for a processor that falls short.
#include "setup/cpu_check.h"

#include "image/x86.h"
#include "platform/cpu_registers_32.h"
#include "platform/real_mode.h"
#include "setup/console.h"
#include "setup/format.h"
#include "setup/option_lookup.h"

// Measures the processor into setup_cpu and decides whether it can run the kernel. require_cpu
// calls assess_cpu, which clears the feature words, has load_cpu_features fill them, compares them
// with the required words and, when only word 0 falls short, tries one vendor fix-up and compares
// again. The missing bits stay in a static array that assess_cpu lends to its caller, and
// require_cpu turns them into the message. The measurement runs once per boot, guarded by
// features_loaded.
cpu_record setup_cpu;
bool features_loaded;

namespace {

constexpr u32 eflags_alignment_check = 0x40000;
constexpr u32 cr0_emulation = 0x4;

// x87 state after FNINIT (Intel SDM vol. 1, 8.1.7): status 0, control 0x037f.
constexpr u16 fpu_control_check_mask = 0x103f;
constexpr u16 fpu_control_after_init = 0x003f;

constexpr u32 feature_fpu = 1u << 0;
constexpr u32 feature_pae = 1u << 6;
constexpr u32 feature_cx8 = 1u << 8;

// Indexed like cpu_record::feature_words; the words without an initializer are zero and so can
// never be reported missing.
constexpr u32 required_feature_words[cpu_feature_word_count] = {required_leaf1_edx, extended_edx_long_mode};

// In the order of vendor_words (EBX, EDX, ECX), first character in the lowest byte: 0x746e6543
// reads "Cent".
constexpr u32 vendor_centaur[3] = {0x746e6543, 0x48727561, 0x736c7561};    // "CentaurHauls"
constexpr u32 vendor_transmeta[3] = {0x756e6547, 0x54656e69, 0x3638784d};  // "GenuineTMx86"

constexpr u32 msr_centaur_feature_control = 0x1107;
constexpr u32 centaur_enable_cx8 = 0x82;
constexpr u32 msr_transmeta_cpuid_mask = 0x80860004;

// Gives a feature bit its printable name; require_cpu prints bits without a record as numbers.
struct feature_name {
    u8 word;
    u8 bit;
    const char* name;
};

// In increasing (word, bit) order; the record (12, 31, "") closes the table.
constexpr feature_name feature_name_table[] = {
    {0, 0, "fpu"},  {0, 3, "pse"},   {0, 5, "msr"},   {0, 6, "pae"},  {0, 8, "cx8"},  {0, 15, "cmov"},
    {0, 24, "fxsr"}, {0, 25, "sse"}, {0, 26, "sse2"}, {1, 29, "lm"},  {3, 20, "nopl"}, {12, 31, ""},
};

// Static because assess_cpu returns a pointer to it; the next compute_missing overwrites the
// contents.
u32 missing_feature_words[cpu_feature_word_count];
char cpu_name_buffer[8];

bool vendor_is(const u32 (&vendor)[3]) {
    return setup_cpu.vendor_words[0] == vendor[0] && setup_cpu.vendor_words[1] == vendor[1] &&
           setup_cpu.vendor_words[2] == vendor[2];
}

// The missing words, and the set of words that miss bits (bit i for word i).
u32 compute_missing() {
    // A shortfall in word 0 alone gives 1, in word 1 alone 2, in both 3; assess_cpu tests for
    // exactly 1.
    u32 short_words = 0;
    for (u32 i = 0; i < cpu_feature_word_count; ++i) {
        missing_feature_words[i] = required_feature_words[i] & ~setup_cpu.feature_words[i];
        if (missing_feature_words[i]) short_words |= 1u << i;
    }
    return short_words;
}

// CPUID leaves 1 and 0x80000001 into the feature words, each when the leaf range reports it; leaf 1 also
// gives the family and model. Leaves outside 1 to 0xffff and 0x80000001 to 0x8000ffff are nonsense.
void read_cpuid_leaves() {
    const cpuid_result leaf0 = cpu_cpuid(0);
    setup_cpu.vendor_words[0] = leaf0.ebx;
    setup_cpu.vendor_words[1] = leaf0.edx;
    setup_cpu.vendor_words[2] = leaf0.ecx;
    if (leaf0.eax >= 1 && leaf0.eax <= 0xffff) {
        const cpuid_result leaf1 = cpu_cpuid(1);
        setup_cpu.feature_words[4] = leaf1.ecx;
        setup_cpu.feature_words[0] = leaf1.edx;
        setup_cpu.cpu_level = s32((leaf1.eax >> 8) & 0xf);
        setup_cpu.cpu_model = s32((leaf1.eax >> 4) & 0xf);
        // From family 6 on, the extended model bits form the upper digit: EAX = 0x000306a9 gives
        // family 6 and model 0x0a + 0x30 = 0x3a.
        if (setup_cpu.cpu_level > 5) setup_cpu.cpu_model += s32((leaf1.eax >> 12) & 0xf0);
    }
    const u32 extended_max = cpu_cpuid(0x80000000).eax;
    // A processor without extended leaves may answer with unrelated data, so the maximum is
    // believed only inside the extended range.
    if (extended_max >= 0x80000001 && extended_max <= 0x8000ffff) {
        const cpuid_result leaf = cpu_cpuid(0x80000001);
        setup_cpu.feature_words[6] = leaf.ecx;
        setup_cpu.feature_words[1] = leaf.edx;
    }
}

// Fix-ups for processors whose only shortfall lies in feature word 0; true when one ran.
bool apply_vendor_fixup() {
    const u32 missing = missing_feature_words[0];
    // With nothing but SSE bits missing, clearing the disable bit in the MSR makes CPUID report
    // them, hence the second read.
    if (!(missing & ~leaf1_edx_sse_bits) && vendor_is(vendor_amd)) {
        cpu_write_msr(msr_amd_hwcr, cpu_read_msr(msr_amd_hwcr) & ~amd_hwcr_sse_disable);
        read_cpuid_leaves();
        // read_cpuid_leaves has just put the family back into cpu_level. Long mode is known to be
        // present here, since word 1 was not short, so the level is set to 64 again.
        setup_cpu.cpu_level = cpu_level_long_mode;
        return true;
    }
    if (!(missing & ~feature_cx8) && vendor_is(vendor_centaur) && setup_cpu.cpu_model > 5) {
        cpu_write_msr(msr_centaur_feature_control, cpu_read_msr(msr_centaur_feature_control) | centaur_enable_cx8);
        // The bit is set by hand after the MSR write, as CPUID is not read again on this path.
        setup_cpu.feature_words[0] |= feature_cx8;
        return true;
    }
    if (vendor_is(vendor_transmeta)) {
        // The low half of the mask is opened just long enough to read leaf 1 EDX, then the saved
        // value goes back; feature word 0 keeps what was read in between.
        const u64 saved = cpu_read_msr(msr_transmeta_cpuid_mask);
        cpu_write_msr(msr_transmeta_cpuid_mask, saved | 0xffffffff);
        setup_cpu.feature_words[0] = cpu_cpuid(1).edx;
        cpu_write_msr(msr_transmeta_cpuid_mask, saved);
        return true;
    }
    if (!(missing & ~feature_pae) && vendor_is(vendor_intel) && setup_cpu.cpu_level == 6 &&
        (setup_cpu.cpu_model == 9 || setup_cpu.cpu_model == 13)) {
        if (command_line_has_word("forcepae")) {
            console_write("WARNING: Forcing PAE in CPU flags\n");
            setup_cpu.feature_words[0] |= feature_pae;
        } else {
            console_write("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
        }
        return true;
    }
    return false;
}

// "x86-64" for level 64, else "i<L>86" with 15 printed as 6.
const char* cpu_level_name(s32 level) {
    // Other levels share cpu_name_buffer, so such a result lasts only until the next call.
    if (level == cpu_level_long_mode) return "x86-64";
    format_into(cpu_name_buffer, sizeof cpu_name_buffer, "i%d86", level == 15 ? 6 : level);
    return cpu_name_buffer;
}

}  // namespace

int eflags_bit_writable(u32 mask) {
    const u32 saved = cpu_read_flags();
    // A processor lacking the flag ignores the write, so the value read back equals saved in that
    // bit. The original flags return before the result is computed.
    cpu_write_flags(saved ^ mask);
    const u32 changed = cpu_read_flags();
    cpu_write_flags(saved);
    return ((saved ^ changed) & mask) != 0;
}

void load_cpu_features() {
    if (features_loaded) return;
    // Set before measuring, so that the early return for a processor without CPUID also counts as
    // measured.
    features_loaded = true;

    const u32 cr0 = cpu_read_cr0();
    // With either bit set, x87 instructions raise a device-not-available exception, so both must
    // be clear before fpu_probe.
    if (cr0 & (cr0_emulation | cr0_task_switched)) cpu_write_cr0(cr0 & ~(cr0_emulation | cr0_task_switched));

    const fpu_words fpu = fpu_probe();
    // 0x037f & 0x103f = 0x003f is the expected control word. The bit set here lasts only when
    // CPUID leaf 1 is not read, because that leaf replaces the whole word.
    if (fpu.status == 0 && (fpu.control & fpu_control_check_mask) == fpu_control_after_init)
        setup_cpu.feature_words[0] |= feature_fpu;

    // An EFLAGS ID bit that cannot be toggled means there is no CPUID instruction; the level then
    // stays at 3 or 4.
    if (!eflags_bit_writable(eflags_id)) return;
    read_cpuid_leaves();
}

int assess_cpu(s32* level_out, s32* required_out, const u32** missing_out) {
    // Must come before load_cpu_features, which ORs in the FPU bit and leaves words it does not
    // read untouched.
    for (u32& word : setup_cpu.feature_words) word = 0;
    setup_cpu.cpu_level = eflags_bit_writable(eflags_alignment_check) ? 4 : 3;
    load_cpu_features();

    u32 short_words = compute_missing();
    // Replaces the family, so it has to follow the CPUID read; the fix-ups below run with this
    // level.
    if (setup_cpu.feature_words[1] & extended_edx_long_mode) setup_cpu.cpu_level = cpu_level_long_mode;
    if (short_words == 1 && apply_vendor_fixup()) short_words = compute_missing();

    if (missing_out) *missing_out = short_words ? missing_feature_words : nullptr;
    if (level_out) *level_out = setup_cpu.cpu_level;
    if (required_out) *required_out = cpu_level_long_mode;
    return short_words == 0 && setup_cpu.cpu_level >= cpu_level_long_mode ? 0 : -1;
}

int require_cpu() {
    s32 level = 0;
    s32 required = 0;
    const u32* missing = nullptr;
    assess_cpu(&level, &required, &missing);

    // A level below 64 gets its own message and ends the check, without a list of features.
    if (level < required) {
        console_printf("This kernel requires an %s CPU, ", cpu_level_name(required));
        console_printf("but only detected an %s CPU.\n", cpu_level_name(level));
        return -1;
    }
    if (!missing) return 0;

    console_write("This kernel requires the following features not present on the CPU:\n");
    // The cursor only moves forward, in step with the ascending loops. It cannot pass the closing
    // record (12, 31), since that is the last pair the loops reach.
    const feature_name* record = feature_name_table;
    for (u32 i = 0; i < cpu_feature_word_count; ++i) {
        for (u32 j = 0; j < 32; ++j) {
            while (record->word < i || (record->word == i && record->bit < j)) ++record;
            // A missing (0, 26) prints "sse2 ", while a missing (0, 9), which has no record,
            // prints "0:9 ".
            if (!(missing[i] & (1u << j))) continue;
            if (record->word == i && record->bit == j && record->name[0] != 0)
                console_printf("%s ", record->name);
            else
                console_printf("%d:%d ", i, j);
        }
    }
    console_put_char('\n');
    return -1;
}
