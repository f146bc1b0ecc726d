// The linked real-mode setup: the boot sector stub's code and the setup's loaded bytes as the image file
// carries them, with the build's version text in the setup's slot for it.
#pragma once

#include <string_view>

#include "tools/mkimage/elf64.h"

namespace mkimage {

// What the first sector and the setup sectors hold of the setup.
struct setup_area {
    byte_vector stub_code;     // the boot sector stub's code, placed at boot_sector_stub_code_offset
    byte_vector bytes;         // placed at setup_entry_offset: code and data up to setup_end_signature
    u32 version_text_offset;   // file offset of the NUL-terminated version text
    u32 end_signature_offset;  // file offset of setup_end_signature, 4-byte aligned
    u16 heap_end;              // the header's setup_heap_end: setup_data_end, the end of the setup's own data
};

// File offset of the stub's code: right after "MZ".
constexpr u32 boot_sector_stub_code_offset = 2;

// Reads the setup's ELF32 link (offsets of the setup segment, which equal file offsets) and checks its
// layout: the stub at 0 beginning with "MZ", the entry at setup_entry_offset, setup_end_signature the last
// loaded bytes before the .reloc block, the zeroed data and the stack inside one segment. Writes the
// version text into the setup's reserved slot. Throws build_error naming the rule an input breaks.
setup_area load_setup(const elf_file& setup, std::string_view version_text);

}  // namespace mkimage
