// The linked protected-mode part: its loaded bytes and the symbols the builder lays the image out by.
#pragma once

#include "tools/mkimage/elf64.h"

namespace mkimage {

// Offsets in the part (the part is linked at 0).
struct part_symbols {
    u64 payload_start;
    u64 payload_end;
    u64 image_move_distance;   // the u64 slot the builder patches
    u64 stub_data_area;
    u64 stub_data_end;
    u64 identity_page_tables;
    u64 image_crc;
    u64 part_end;
};

struct protected_part {
    byte_vector bytes;  // [0, part_end): the load segments' file bytes, gaps zero
    part_symbols symbols;
};

// Reads the part and checks its layout: every symbol present, the trailer at the end of the loaded
// bytes, the payload, the move-distance slot inside them, the data area and the page tables behind them.
protected_part load_protected_part(const elf_file& part);

}  // namespace mkimage
