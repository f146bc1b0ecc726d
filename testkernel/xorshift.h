// A small deterministic generator (xorshift64*) for generated test data on the host.
#pragma once

#include "image/types.h"

struct xorshift_generator {
    u64 state;

    u64 next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545f4914f6cdd1dull;
    }
    u32 below(u32 n) { return u32((next() >> 32) % n); }
    // Small values much more often than large ones, as in real operands and word frequencies; more
    // draws skew harder.
    u32 skewed(u32 n, int draws = 3) {
        u32 least = below(n);
        for (int i = 1; i < draws; ++i) {
            const u32 other = below(n);
            if (other < least) least = other;
        }
        return least;
    }
};
