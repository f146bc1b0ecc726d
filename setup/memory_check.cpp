// The kernel's memory image against the E820 table the setup collected, and against what the loader put
// in memory: the initrd and the command line. (The block lies in the setup segment, below 1 MiB + 64 KiB,
// and the image at or above 16 MiB: they never meet.) Written in 32-bit arithmetic for the setup's
// sectors: ranges at or above 4 GiB, which the 32-bit road cannot reach, count for nothing.
#include "setup/memory_check.h"

#include "shared_logic/command_line_scan.h"

namespace {

// [a, a + a_size) and [b, b + b_size) share a byte (an empty second range meets nothing); neither range
// wraps around 4 GiB.
bool meet(u32 a, u32 a_size, u32 b, u32 b_size) { return b_size && (b - a < a_size || a - b < b_size); }

}  // namespace

bool kernel_memory_fits(const boot_parameter_block& block) {
    const boot_protocol_header& h = block.protocol_header;
    const u16 count = block.memory_range_count;
    if (count == 0) return true;
    const u32 start = kernel_memory_start(h);
    const u32 size = h.memory_needed;
    // Not for a part so close to 4 GiB that its output wraps around, nor for an image that reaches past it.
    bool usable = start >= h.protected_entry_address && size <= 0u - start;
    // next: the end of the usable RAM found from start on. The scan starts again whenever next grows, so
    // that ranges in any order, touching or overlapping, add up.
    u32 next = start;
    for (u16 i = 0; i != count;) {
        const memory_range_entry& r = block.memory_ranges[i++];
        if (r.base_address >> 32) continue;
        const u32 base = u32(r.base_address);
        // Clipped at 4 GiB, where next wraps to 0: next - start is then 2^32 - start, at least size.
        const u32 length = r.range_length >> 32 || base + u32(r.range_length) < base ? -base : u32(r.range_length);
        if (r.range_type != range_type_usable) {
            if (meet(start, size, base, length)) usable = false;
        } else if (next - start < size && next - base < length) {
            next = base + length;
            i = 0;
        }
    }
    const u32 initrd = h.initrd_address;
    const u32 line = h.command_line_address;
    return usable && next - start >= size &&
           !meet(start, size, initrd, h.initrd_size < 0u - initrd ? h.initrd_size : 0u - initrd) &&
           !(line && meet(start, size, line, command_line_window_bytes(line)));
}
