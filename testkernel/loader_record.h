// The linked record that the EFI test loader puts first in the block's record list before the hand-over;
// the test kernel finds it there, unchanged and still first (kt.loader_record=first).
#pragma once

#include "image/types.h"

// A record type that no stage of the image writes ("KE").
constexpr u32 loader_record_type = 0x4b45;
// The record's body, its terminating zero included.
constexpr char loader_record_body[] = "korvu efi test loader record";
constexpr u32 loader_record_length = sizeof loader_record_body;
