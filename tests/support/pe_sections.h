// The four PE/COFF section headers an image file must carry, as the image checks and the builder's tests expect them.
#pragma once

#include <array>

#include "image/types.h"

namespace pe_sections {

struct expected_section {
    const char* name;
    u32 virtual_size, address, raw_size, raw_pointer, flags;
};

// The section table of an image file of size bytes that needs memory bytes when loaded: the setup and the
// relocation block at fixed places, the protected-mode part to the end of the file, the rest of memory as .bss.
inline std::array<expected_section, 4> expected(u32 size, u32 memory) {
    return {{
        {".setup", 0x35e0, 0x200, 0x35e0, 0x200, 0x60500020},
        {".reloc", 0x20, 0x37e0, 0x20, 0x37e0, 0x42100040},
        {".text", size - 0x3800, 0x3800, size - 0x3800, 0x3800, 0x60500020},
        {".bss", memory - size, size, 0, 0, 0xc8000080},
    }};
}

}  // namespace pe_sections
