// The setup's processor check: the level (386, 486, CPUID family, long mode) and the CPUID features a
// 64-bit kernel needs, with the vendor fix-ups for features that are present but hidden.
#pragma once

#include "image/types.h"

constexpr u32 cpu_feature_word_count = 13;
constexpr s32 cpu_level_long_mode = 64;

struct cpu_record {
    s32 cpu_level;  // 3: no AC flag, 4: no CPUID leaf 1, else the CPUID family; 64: long mode
    s32 cpu_model;
    u32 feature_words[cpu_feature_word_count];  // 0: leaf 1 EDX, 1: 0x80000001 EDX, 4: leaf 1 ECX, 6: 0x80000001 ECX
    u32 vendor_words[3];                         // leaf 0 EBX, EDX, ECX
};

extern cpu_record setup_cpu;
extern bool features_loaded;  // set by the first load_cpu_features of a boot

// 1 when some bit of mask in EFLAGS can be changed; EFLAGS is restored.
int eflags_bit_writable(u32 mask);
// Measures the processor on the first call of a boot only.
void load_cpu_features();
// Level, required level (64) and the missing feature words (null when none is missing) through the
// pointers that are not null; 0 when the processor is fit, else -1.
int assess_cpu(s32* level_out, s32* required_out, const u32** missing_out);
// 0 when the processor is fit, -1 after printing why it is not.
int require_cpu();
