// The part's place and extent as the link lays it out (image only): the part is linked at offset 0 and
// reached relative to the instruction pointer, so the address of its first byte is its run address and
// that of its zeroed data area, taken relative to its first byte, is the number of bytes before that area.
#include "efi/efi_main.h"

extern "C" [[gnu::visibility("hidden")]] char entry_32bit[];
extern "C" [[gnu::visibility("hidden")]] char stub_data_area[];

u64 efi_part_copy_size() { return static_cast<u64>(stub_data_area - entry_32bit); }

u64 efi_part_address() { return reinterpret_cast<u64>(entry_32bit); }
