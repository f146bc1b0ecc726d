// Replays the extractor's work on host memory: the part copied image_move_distance above the output
// address, the payload inflated in place in one zlib call, the load segments copied forward in table
// order. Shows whether a distance really keeps the unread payload and the code after it intact.
#pragma once

#include <elf.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/image_layout.h"

namespace in_place {

struct outcome {
    bool inflated = false;     // the payload inflated in place to exactly the expected bytes
    bool code_intact = false;  // the code after the payload survived inflation and the segment copies
    bool segments_placed = false;  // every load segment arrived intact (true when the data are no ELF file)
    std::string failure;       // the first thing that went wrong
    bool ok() const { return inflated && code_intact && segments_placed; }
};

// part: the part's loaded bytes; memory is [output, output + distance + part.size()). expected: what the
// payload inflates to; its load segments are laid out when it is an ELF file.
inline outcome simulate(const std::vector<u8>& part, u64 payload_start, u64 payload_bytes, u64 distance,
                        const std::vector<u8>& expected) {
    outcome result;
    auto fail = [&](const char* what) {
        if (result.failure.empty()) result.failure = what;
        return result;
    };
    std::vector<u8> memory(distance + part.size(), 0);
    std::memcpy(memory.data() + distance, part.data(), part.size());
    const u8* member = memory.data() + distance + payload_start;
    u64 header = 10;
    if (member[3] & 0x08) {
        while (member[header] != 0) ++header;
        ++header;
    }

    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) return fail("inflateInit2 failed");
    stream.next_in = const_cast<Bytef*>(member + header);
    stream.avail_in = static_cast<uInt>(payload_bytes - header);
    stream.next_out = memory.data();
    stream.avail_out = static_cast<uInt>(memory.size());
    const int status = inflate(&stream, Z_FINISH);
    const u64 produced = stream.total_out;
    inflateEnd(&stream);
    if (status != Z_STREAM_END) return fail("inflating in place failed in zlib");
    if (produced != expected.size() || std::memcmp(memory.data(), expected.data(), expected.size()) != 0) {
        return fail("inflating in place gave other bytes than expected");
    }
    result.inflated = true;

    const u64 code_start = (payload_start + payload_bytes + 15) / 16 * 16;
    auto code_intact = [&] {
        return std::memcmp(memory.data() + distance + code_start, part.data() + code_start, part.size() - code_start) == 0;
    };
    if (!code_intact()) return fail("inflating overwrote the code after the payload");
    if (expected.size() < sizeof(Elf64_Ehdr) || std::memcmp(expected.data(), ELFMAG, SELFMAG) != 0) {
        result.code_intact = result.segments_placed = true;
        return result;
    }

    Elf64_Ehdr elf;
    std::memcpy(&elf, memory.data(), sizeof elf);
    std::vector<Elf64_Phdr> headers(elf.e_phnum);
    std::memcpy(headers.data(), memory.data() + elf.e_phoff, headers.size() * sizeof(Elf64_Phdr));
    for (const Elf64_Phdr& p : headers) {
        if (p.p_type != PT_LOAD) continue;
        const u64 destination = p.p_paddr - kernel_link_base;
        // The extractor lays the segments out below the end of the copy's payload only (a segment without
        // file bytes copies nothing).
        if (p.p_filesz > 0 && destination + p.p_filesz > distance + payload_start + payload_bytes) {
            return fail("a segment copy reaches beyond the copy's payload");
        }
        for (u64 i = 0; i < p.p_filesz; ++i) memory[destination + i] = memory[p.p_offset + i];  // forward copy
    }
    if (!code_intact()) return fail("a segment copy overwrote the code after the payload");
    result.code_intact = true;
    for (const Elf64_Phdr& p : headers) {
        if (p.p_type != PT_LOAD) continue;
        if (std::memcmp(memory.data() + p.p_paddr - kernel_link_base, expected.data() + p.p_offset, p.p_filesz) != 0) {
            return fail("a load segment did not arrive intact");
        }
    }
    result.segments_placed = true;
    return result;
}

}  // namespace in_place
