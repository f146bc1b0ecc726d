// Fuzz target: payload inflation and the ELF step, as decompress_kernel runs them, over input, output buffer
// and heap that each end at a guard page. Inflation is held against a plain windowed inflate of the same
// zlib (same bytes, same verdict); the ELF step against copying every load segment from an untouched copy
// of the inflated file, with nothing moved when it refuses.
//
// Input: flags (bit 0: the rest is the kernel file itself, which the target wraps in a gzip member of
// stored blocks; otherwise the rest is the gzip member; bits 1-7: output pages, 1 to 128), the bytes the
// output buffer falls short of whole pages (0 to 255), then the file or member.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "extractor/globals.h"
#include "extractor/elf_segments.h"
#include "extractor/gunzip.h"
#include "image/elf64.h"
#include "image/image_layout.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/extractor_state.h"

namespace {

constexpr u64 largest_room = 128 * fuzz::page;
constexpr u64 heap_bytes = 0x8000;
constexpr u8 output_fill = 0x5a;
constexpr u16 com1 = 0x3f8;
const std::string layout_refused = "Kernel ELF segments overlap or leave the output buffer";

fuzz::guarded_region& output_region() {
    static fuzz::guarded_region region(largest_room);
    return region;
}
fuzz::guarded_region& heap_region() {
    static fuzz::guarded_region region(heap_bytes);
    return region;
}
fuzz::guarded_region& input_region() {
    static fuzz::guarded_region region(0x20000);
    return region;
}

// A gzip member (RFC 1952) whose deflate data are stored blocks (RFC 1951, BTYPE 00) holding raw; the
// trailer is left zero, since nothing reads it.
std::string stored_member(const std::string& raw) {
    std::string member("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10);
    size_t at = 0;
    do {
        const size_t n = std::min<size_t>(raw.size() - at, 0xffff);
        const bool last = at + n == raw.size();
        member.push_back(char(last ? 1 : 0));
        for (u16 v : {u16(n), u16(~n)}) {
            member.push_back(char(v & 0xff));
            member.push_back(char(v >> 8));
        }
        member.append(raw, at, n);
        at += n;
    } while (at < raw.size());
    member.append(8, '\0');
    return member;
}

// The model of gunzip_to_memory: the member header read by hand, then zlib with a window of its own and
// ordinary allocation, into room bytes. message is empty when the whole stream was inflated.
struct inflation {
    std::string message;
    std::vector<u8> bytes;
};

inflation model_gunzip(const u8* in, size_t n, u64 room) {
    if (n <= 9 || in[0] != 0x1f || in[1] != 0x8b || in[2] != 8) return {"Not a gzip file", {}};
    size_t at = 10;
    if (in[3] & 0x08) {
        do {
            if (at >= n) return {"header error", {}};
        } while (in[at++] != 0);
    }
    z_stream s{};
    s.zalloc = [](void*, uInt items, uInt size) -> void* { return std::calloc(items, size); };
    s.zfree = [](void*, void* p) { std::free(p); };
    if (inflateInit2(&s, -15) != Z_OK) std::abort();
    std::vector<u8> out(room + 1);  // never empty: zlib wants an output pointer
    s.next_in = const_cast<u8*>(in + at);
    s.avail_in = uInt(n - at);
    s.next_out = out.data();
    s.avail_out = uInt(room);
    const int result = inflate(&s, Z_FINISH);
    inflation model;
    if (result == Z_STREAM_END) {
        out.resize(s.total_out);
        model.bytes = std::move(out);
    } else if ((result == Z_BUF_ERROR || result == Z_MEM_ERROR) && s.avail_in == 0) {
        model.message = "read error";
    } else {
        model.message = "uncompression error";
    }
    inflateEnd(&s);
    return model;
}

template <typename T>
T read_at(const std::vector<u8>& bytes, u64 offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// True when n bytes from offset lie within limit bytes.
bool within(u64 offset, u64 n, u64 limit) { return offset <= limit && n <= limit - offset; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz::input_reader in{data, size};
    const u8 flags = in.byte();
    const u64 room = (u64(flags >> 1) + 1) * fuzz::page - in.byte();
    const std::string rest = in.rest();
    const std::string member = flags & 1 ? stored_member(rest) : rest;
    if (member.size() > input_region().span()) return 0;

    u8* input = input_region().tail(member.size());
    std::memcpy(input, member.data(), member.size());
    u8* output = output_region().tail(room);
    std::memset(output_region().begin(), output_fill, largest_room);
    const u64 out = reinterpret_cast<u64>(output);

    reset_machine();
    extractor_state::reset_globals();
    boot_parameter_block block{};  // no text screen: the messages go to the serial line alone
    boot_block = &block;
    serial_base_port = com1;
    extractor_state::use_heap(reinterpret_cast<u64>(heap_region().begin()), heap_bytes);
    auto transcript = [] { return machine().uart(com1).transmitted; };
    // The output buffer lies at the top of its region; nothing below it may change either.
    auto check_below_output = [&] {
        static const std::vector<u8> fill(largest_room, output_fill);
        FUZZ_CHECK(std::memcmp(output_region().begin(), fill.data(), u64(output - output_region().begin())) == 0,
                   "a byte written below the output buffer");
    };

    // Inflation: the same verdict and the same bytes as the model.
    const inflation expected = model_gunzip(input, member.size(), room);
    u64 inflated = 0;
    try {
        inflated = gunzip_to_memory(input, s64(member.size()), out, room);
    } catch (const halted&) {
        const std::string message = fuzz::halt_message(transcript());
        FUZZ_CHECK(message == expected.message, "inflation halted with '" + message + "', model '" + expected.message + "'");
        FUZZ_CHECK(stub_heap_live == 2, "the stream record and the inflater's state, and never a window");
        check_below_output();
        boot_block = nullptr;
        return 0;
    }
    FUZZ_CHECK(expected.message.empty(), "inflation succeeded, model '" + expected.message + "'");
    FUZZ_CHECK(inflated == expected.bytes.size(), "inflated " + std::to_string(inflated) + " bytes, model " +
                                                      std::to_string(expected.bytes.size()));
    FUZZ_CHECK(std::memcmp(output, expected.bytes.data(), inflated) == 0, "inflated bytes differ from the model's");
    FUZZ_CHECK(stub_heap_live == 0 && stub_heap_next == stub_heap_start, "the heap is empty again");
    FUZZ_CHECK(transcript().empty(), "inflation prints nothing");

    // The ELF step: refusals move nothing; a layout that passes is every load segment copied from the
    // inflated file as it was.
    const std::vector<u8> before(output, output + room);
    std::string message;
    bool halted_here = false;
    try {
        load_elf_segments(out, inflated, out + room);
    } catch (const halted&) {
        halted_here = true;
        message = fuzz::halt_message(transcript());
    }
    const std::vector<u8> after(output, output + room);

    const elf64_file_header header = read_at<elf64_file_header>(before, 0);
    const u64 table_bytes = u64(header.e_phnum) * sizeof(elf64_program_header);
    std::string expected_message;
    if (header.magic != elf_magic)
        expected_message = "Kernel is not a valid ELF file";
    else if (table_bytes >= heap_bytes)
        expected_message = "Failed to allocate space for phdrs";
    else if (table_bytes != 0 && !within(header.e_phoff, table_bytes, inflated))
        expected_message = layout_refused;
    check_below_output();
    if (halted_here) {
        // A refusal the model foresees, or the layout refusal, whose rules the model leaves to the extractor.
        FUZZ_CHECK(expected_message.empty() ? message == layout_refused : message == expected_message,
                   "the ELF step halted with '" + message + "', model '" + expected_message + "'");
        FUZZ_CHECK(after == before, "'" + message + "', and something moved");
        const std::string progress = header.magic == elf_magic ? "Parsing ELF... " : "";
        FUZZ_CHECK(transcript() == progress + "\r\n\r\n" + message + fuzz::halt_tail, "progress before the halt");
        boot_block = nullptr;
        return 0;
    }
    FUZZ_CHECK(expected_message.empty(), "the ELF step passed, model '" + expected_message + "'");
    FUZZ_CHECK(transcript() == "Parsing ELF... ", "progress of the ELF step");
    std::vector<u8> laid_out = before;
    for (u32 i = 0; i < header.e_phnum; ++i) {
        const auto p = read_at<elf64_program_header>(before, header.e_phoff + u64(i) * sizeof(elf64_program_header));
        if (p.p_type != elf_segment_load || p.p_filesz == 0) continue;
        const u64 destination = p.p_paddr - kernel_link_base;
        FUZZ_CHECK(p.p_paddr >= kernel_link_base && within(destination, p.p_filesz, room) &&
                       within(p.p_offset, p.p_filesz, room),
                   "segment " + std::to_string(i) + " laid out outside the buffer");
        std::memcpy(laid_out.data() + destination, before.data() + p.p_offset, p.p_filesz);
    }
    FUZZ_CHECK(after == laid_out, "the laid-out kernel differs from its segments copied from the inflated file");
    FUZZ_CHECK(stub_heap_live == 0 && stub_heap_next == stub_heap_start, "phdrs released, the heap is empty");
    boot_block = nullptr;
    return 0;
}
