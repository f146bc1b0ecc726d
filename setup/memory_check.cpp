// The kernel's memory image against the E820 table the setup collected, and against what the loader put
// in memory: the initrd and the command line. (The block lies in the setup segment, below 1 MiB + 64 KiB,
// and the image at or above 16 MiB: they never meet.) Written in 32-bit arithmetic for the setup's
// sectors: ranges at or above 4 GiB, which the 32-bit road cannot reach, count for nothing.
#include "setup/memory_check.h"

#include "image/command_line_scan.h"
#include "image/image_layout.h"
#include "setup/console.h"
#include "setup/setup_memory.h"

namespace {

// [a, a + a_size) and [b, b + b_size) share a byte; neither range wraps around 4 GiB.
bool meet(u32 a, u32 a_size, u32 b, u32 b_size) { return b - a < a_size || a - b < b_size; }

}  // namespace

u32 kernel_memory_start(const boot_protocol_header& header) {
    const u32 start = (header.protected_entry_address + header.load_alignment - 1) & -header.load_alignment;
    return start < kernel_link_base ? u32(kernel_link_base) : start;
}

kernel_memory_verdict judge_kernel_memory(const boot_parameter_block& block) {
    const boot_protocol_header& h = block.protocol_header;
    const u16 count = block.memory_range_count;
    if (count == 0) return kernel_memory_verdict::fits;
    const u32 start = kernel_memory_start(h);
    const u32 size = h.memory_needed;
    // Not for a part so close to 4 GiB that its output wraps around, nor for an image that reaches past it.
    bool usable = start >= h.protected_entry_address && size <= 0u - start;
    // Each pass through the table moves next past the usable ranges that hold it, whatever their order.
    u32 next = start;
    u32 missing = size;
    for (u16 pass = count; pass != 0; --pass) {
        for (u16 i = 0; i != count; ++i) {
            const memory_range_entry& r = block.memory_ranges[i];
            if (r.base_address >> 32) continue;
            const u32 base = u32(r.base_address);
            // Clipped at 4 GiB.
            const u32 length = r.range_length >> 32 || base + u32(r.range_length) < base ? -base : u32(r.range_length);
            if (r.range_type != range_type_usable) {
                if (length && meet(start, size, base, length)) usable = false;
            } else if (next - base < length) {
                const u32 more = length - (next - base);
                next += more;
                missing = more < missing ? missing - more : 0;
            }
        }
    }
    if (missing || !usable) return kernel_memory_verdict::not_usable;
    const u32 initrd = h.initrd_address;
    const u32 initrd_size = h.initrd_size < 0u - initrd ? h.initrd_size : 0u - initrd;  // clipped at 4 GiB
    if (initrd_size && meet(start, size, initrd, initrd_size))
        return kernel_memory_verdict::overlaps_initrd;
    const u32 line = h.command_line_address;
    if (line && meet(start, size, line, command_line_window_bytes(line)))
        return kernel_memory_verdict::overlaps_command_line;
    return kernel_memory_verdict::fits;
}

int require_kernel_memory() {
    switch (judge_kernel_memory(setup_block)) {
        case kernel_memory_verdict::fits: return 0;
        case kernel_memory_verdict::overlaps_initrd:
            console_write("Kernel memory would overwrite the initrd, unable to boot...\n");
            break;
        case kernel_memory_verdict::overlaps_command_line:
            console_write("Kernel memory would overwrite the command line, unable to boot...\n");
            break;
        default: console_write("Not enough usable memory for the kernel, unable to boot...\n"); break;
    }
    return -1;
}
