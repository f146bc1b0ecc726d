// Fuzz target: the image builder's reading of the kernel ELF (parse_elf64) and its layout rules
// (kernel_layout_violations, check_kernel). Every field read must be the file's own bytes; a kernel the builder
// accepts must be laid out by the extractor's ELF step, with nothing refused, exactly as copying each load
// segment from the untouched file says, inside a buffer that ends at a guard page.
//
// Input: the kernel file.
#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "extractor/elf_segments.h"
#include "extractor/globals.h"
#include "image/image_layout.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/extractor_state.h"
#include "tools/mkimage/kernel_layout.h"

namespace {

constexpr u64 largest_file = 0x10000;
constexpr u64 largest_buffer = 0x100000;  // output buffers for the extractor's run; larger layouts are skipped
constexpr u64 heap_bytes = 0x8000;
constexpr u8 buffer_fill = 0x5a;

fuzz::guarded_region& buffer_region() {
    static fuzz::guarded_region region(largest_buffer);
    return region;
}
fuzz::guarded_region& heap_region() {
    static fuzz::guarded_region region(heap_bytes);
    return region;
}

template <typename T>
T read_at(const std::vector<u8>& bytes, u64 offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size > largest_file) return 0;
    const std::vector<u8> bytes(data, data + size);
    mkimage::elf_file kernel;
    std::vector<std::string> violations;
    try {
        kernel = mkimage::parse_elf64("fuzz.elf", bytes);
        violations = mkimage::kernel_layout_violations(kernel);
    } catch (const mkimage::build_error&) {
        return 0;  // refused with a message: the builder stops there
    }

    // What was read is what the file holds.
    FUZZ_CHECK(size >= sizeof(Elf64_Ehdr), "a file shorter than its header was read");
    const auto header = read_at<Elf64_Ehdr>(bytes, 0);
    FUZZ_CHECK(kernel.phoff == header.e_phoff && kernel.phnum == header.e_phnum && kernel.entry == header.e_entry &&
                   kernel.type == header.e_type,
               "header fields");
    FUZZ_CHECK(kernel.segments.size() == header.e_phnum, "one segment per program header");
    u64 memory_end = 0, destination_end = 0;
    for (const mkimage::elf_segment& s : kernel.segments) {
        const u64 at = header.e_phoff + u64(s.index) * sizeof(Elf64_Phdr);
        FUZZ_CHECK(at + sizeof(Elf64_Phdr) <= size, "a program header read outside the file");
        const auto p = read_at<Elf64_Phdr>(bytes, at);
        FUZZ_CHECK(s.type == p.p_type && s.flags == p.p_flags && s.offset == p.p_offset && s.vaddr == p.p_vaddr &&
                       s.paddr == p.p_paddr && s.filesz == p.p_filesz && s.memsz == p.p_memsz,
                   "program header " + std::to_string(s.index));
        if (s.type != PT_LOAD) continue;
        memory_end = std::max(memory_end, s.paddr - kernel_link_base + s.memsz);
        if (s.filesz > 0) destination_end = std::max(destination_end, s.paddr - kernel_link_base + s.filesz);
    }
    if (!violations.empty()) {
        try {
            mkimage::check_kernel(kernel);
        } catch (const mkimage::build_error&) {
            return 0;
        }
        FUZZ_CHECK(false, "check_kernel accepted a kernel with violations");
    }
    const mkimage::kernel_extent extent = mkimage::check_kernel(kernel);
    FUZZ_CHECK(extent.memory_end == memory_end && extent.destination_end == destination_end, "kernel extent");

    // The extractor's ELF step on the accepted kernel: the file at the start of a buffer that ends where the
    // file or the last segment copy does (the builder's move distance gives the image that room), at a guard
    // page.
    const u64 buffer_bytes = std::max<u64>(size, destination_end);
    if (buffer_bytes > largest_buffer) return 0;
    u8* buffer = buffer_region().tail(buffer_bytes);
    std::memset(buffer, buffer_fill, buffer_bytes);
    std::memcpy(buffer, bytes.data(), size);
    const std::vector<u8> original(buffer, buffer + buffer_bytes);
    std::vector<u8> laid_out = original;
    for (const mkimage::elf_segment& s : kernel.segments)
        if (s.type == PT_LOAD && s.filesz > 0)  // one without file bytes may lie anywhere: nothing is copied
            std::copy_n(original.begin() + s.offset, s.filesz, laid_out.begin() + (s.paddr - kernel_link_base));

    reset_machine();
    extractor_state::reset_globals();
    boot_parameter_block block{};
    boot_block = &block;
    serial_base_port = 0x3f8;
    extractor_state::use_heap(reinterpret_cast<u64>(heap_region().begin()), heap_bytes);
    const u64 address = reinterpret_cast<u64>(buffer);
    try {
        load_elf_segments(address, size, address + buffer_bytes);
    } catch (const halted&) {
        FUZZ_CHECK(false, "the extractor refused a kernel the builder accepted: " +
                              fuzz::halt_message(machine().uart(0x3f8).transmitted));
    }
    FUZZ_CHECK(std::equal(laid_out.begin(), laid_out.end(), buffer), "the laid-out kernel differs from its segments");
    boot_block = nullptr;
    return 0;
}
