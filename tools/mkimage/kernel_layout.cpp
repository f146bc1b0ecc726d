// Checks a kernel ELF against the rules of the extractor's segment copies (forward copies in table order
// from output + p_offset to output + p_paddr - kernel_link_base) and its entry at the output address.
#include "tools/mkimage/kernel_layout.h"

#include <elf.h>

#include <algorithm>

#include "image/image_layout.h"

namespace mkimage {

namespace {

struct range {
    u64 start;
    u64 end;
};

bool overlap(range a, range b) { return a.start < a.end && b.start < b.end && a.start < b.end && b.start < a.end; }

std::string text(range r) { return "[" + hex(r.start) + ", " + hex(r.end) + ")"; }

std::string segment_name(const elf_segment& s) {
    return "segment " + std::to_string(s.index) + " (p_paddr " + hex(s.paddr) + ")";
}

}  // namespace

std::vector<std::string> kernel_layout_violations(const elf_file& kernel) {
    std::vector<std::string> problems;
    auto complain = [&](const std::string& what) { problems.push_back(kernel.name + ": " + what); };

    // Another kind of file is linked differently, not laid out differently: one message says what to change,
    // and its segments are not judged.
    if (kernel.type == ET_DYN) {
        complain("linked position-independent (e_type 3, ET_DYN, as -pie links it): link a plain executable "
                 "(ET_EXEC: ld without -pie, gcc -no-pie); compile it with -fPIE if its code is to run at any "
                 "output address");
        return problems;
    }
    if (kernel.type == ET_REL) {
        complain("an object file (e_type 1, ET_REL), not linked: link it into an executable");
        return problems;
    }
    if (kernel.type != ET_EXEC) {
        complain("not an executable (e_type " + std::to_string(kernel.type) + "; ET_EXEC, 2, is needed)");
        return problems;
    }
    // The extractor copies the program-header table into its heap, whose last byte it never hands out.
    if (u64{kernel.phnum} * sizeof(Elf64_Phdr) >= stub_heap_size) {
        complain(std::to_string(kernel.phnum) + " program headers do not fit the extractor's " +
                 hex(stub_heap_size) + "-byte heap");
    }

    std::vector<const elf_segment*> loads;
    for (const elf_segment& s : kernel.segments) {
        if (s.type == PT_LOAD) loads.push_back(&s);
    }
    // Segments that pass the address checks, for the checks between segments.
    std::vector<const elf_segment*> placed;
    for (const elf_segment* s : loads) {
        if (s->paddr < kernel_link_base) {
            // ld emits such an empty segment for a PHDRS entry that no section is placed in, and puts the
            // ELF headers into a load segment of their own below the first section for FILEHDR or PHDRS
            // in a PHDRS entry and for a -pie link; the extractor refuses them all the same.
            const char* hint = s->memsz == 0 ? " (an empty load segment: a PHDRS entry without sections?)"
                               : s->offset == 0 && s->filesz > 0
                                   ? " (it holds the ELF headers: FILEHDR or PHDRS in a PHDRS entry, or a -pie link?)"
                                   : "";
            complain(segment_name(*s) + ": p_paddr is below kernel_link_base " + hex(kernel_link_base) + hint);
            continue;
        }
        // memory_needed counts at most 4 GiB - kernel_link_base from the output address: no segment may end
        // above 4 GiB.
        if (s->paddr > kernel_memory_limit || s->memsz > kernel_memory_limit - s->paddr) {
            const std::string end = s->memsz > ~u64{0} - s->paddr ? "wraps around" : hex(s->paddr + s->memsz);
            complain(segment_name(*s) + ": p_paddr + p_memsz (" + end + ") lies above 4 GiB " +
                     hex(kernel_memory_limit) + " (the kernel's memory image must end at or below 4 GiB)");
            continue;
        }
        // A forward copy to a destination above its source overwrites source bytes before it reads them
        // when the two overlap; apart from its source, or with nothing to copy, any place serves.
        const range destination{s->paddr - kernel_link_base, s->paddr - kernel_link_base + s->filesz};
        const range source{s->offset, s->offset + s->filesz};
        if (destination.start > source.start && overlap(destination, source)) {
            complain(segment_name(*s) + ": destination " + text(destination) + " lies above its source " +
                     text(source) + " and overlaps it (a segment may move up only clear of its own file bytes)");
        }
        placed.push_back(s);
    }
    for (size_t i = 0; i < placed.size(); ++i) {
        const elf_segment& a = *placed[i];
        const range destination{a.paddr - kernel_link_base, a.paddr - kernel_link_base + a.filesz};
        for (size_t j = i + 1; j < placed.size(); ++j) {
            const elf_segment& b = *placed[j];
            const range source{b.offset, b.offset + b.filesz};
            if (overlap(destination, source)) {
                complain(segment_name(a) + ": destination " + text(destination) + " overlaps the source " +
                         text(source) + " of the later " + segment_name(b) + ", which is copied after it");
            }
            if (overlap({a.paddr, a.paddr + a.memsz}, {b.paddr, b.paddr + b.memsz})) {
                complain(segment_name(b) + ": memory range " + text({b.paddr, b.paddr + b.memsz}) +
                         " overlaps that of " + segment_name(a));
            }
        }
    }

    auto at_base = std::find_if(loads.begin(), loads.end(), [](const elf_segment* s) { return s->paddr == kernel_link_base; });
    if (at_base == loads.end()) {
        complain("no load segment is linked at kernel_link_base " + hex(kernel_link_base) +
                 " (the kernel is entered at the output address)");
    } else {
        const elf_segment& s = **at_base;
        if (s.filesz == 0) complain(segment_name(s) + ": the segment the kernel is entered at has no file bytes");
        // The entry may be given as the segment's virtual or its physical address.
        if (kernel.entry != s.vaddr && kernel.entry != s.paddr) {
            complain("e_entry " + hex(kernel.entry) + " is not the first byte of " + segment_name(s) + ", p_vaddr " +
                     hex(s.vaddr) + " (the kernel is entered at the output address)");
        }
    }
    return problems;
}

kernel_extent check_kernel(const elf_file& kernel) {
    std::vector<std::string> problems = kernel_layout_violations(kernel);
    if (!problems.empty()) {
        std::string message = "the kernel breaks the extractor's layout rules:";
        for (const std::string& p : problems) message += "\n  " + p;
        throw build_error(message);
    }
    kernel_extent extent{0, 0};
    for (const elf_segment& s : kernel.segments) {
        if (s.type != PT_LOAD) continue;
        extent.memory_end = std::max(extent.memory_end, s.paddr - kernel_link_base + s.memsz);
        // A segment without file bytes (.bss alone) is copied nowhere.
        if (s.filesz > 0) extent.destination_end = std::max(extent.destination_end, s.paddr - kernel_link_base + s.filesz);
    }
    return extent;
}

}  // namespace mkimage
