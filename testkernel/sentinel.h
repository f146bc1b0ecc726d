// The fill of a sentinel range: the boot-test loader writes it before the hand-over, the test kernel
// checks that every word is still there (nothing on the way wrote into the range).
#pragma once

#include "image/types.h"

// Sentinel ranges are filled and checked in 8-byte words at 8-byte aligned addresses.
constexpr u64 sentinel_alignment = 8;

// The word at an address: it differs at every address, so that zeroes, small values, addresses and
// words moved from elsewhere in the range all show as changes.
constexpr u64 sentinel_word(u64 address) { return address ^ 0x4b6f727653656e74ull; }
