// Physical memory seam. The protected-mode stages run with physical memory mapped one-to-one, so an
// address is a pointer; host tests map the text buffers to host memory and pass other addresses through.
#pragma once

#include "image/types.h"

#if KORVU_FREESTANDING
inline u8* physical_bytes(u64 address) { return reinterpret_cast<u8*>(address); }
#else
u8* physical_bytes(u64 address);
#endif

template <typename T>
inline T* physical(u64 address) {
    return reinterpret_cast<T*>(physical_bytes(address));
}
