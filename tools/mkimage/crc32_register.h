// The image's CRC trailer: the CRC-32 register (reflected polynomial 0xEDB88320, initial value
// 0xffffffff, no final inversion). Appending the register little-endian makes it 0 over the whole file.
#pragma once

#include "tools/mkimage/byte_io.h"

namespace mkimage {

constexpr u32 crc32_register_initial = 0xffffffff;

u32 crc32_register(byte_view bytes, u32 register_value = crc32_register_initial);

}  // namespace mkimage
