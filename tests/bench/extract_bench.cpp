// Host benchmark: the extractor's inflate-and-lay-out path against bare zlib on a ~20 MB kernel-like ELF.
#include <benchmark/benchmark.h>
#include <elf.h>
#include <sys/mman.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "extractor/elf_segments.h"
#include "extractor/globals.h"
#include "extractor/gunzip.h"
#include "image/image_layout.h"
#include "tests/support/extractor_state.h"
#include "tests/support/payload_builder.h"
#include "tests/support/test_elf.h"
#include "testkernel/xorshift.h"

namespace {

using test_payload::put_le32;
using test_payload::put_le64;

// Scratch memory for one extractor run, 32 KiB; the bare zlib path does not draw on it.
constexpr u64 heap_bytes = 0x8000;
// The ELF is inflated and laid out in the same buffer, so 32 MiB has to cover both: the file is a
// little over 21 MiB, and the bss-only segment ends 0x1503000 bytes above the base.
constexpr u64 output_bytes = 32 << 20;

using generator = xorshift_generator;

// A braced list is evaluated left to right, so several random draws inside one happen in a fixed
// order. As arguments of an ordinary call their order would be up to the compiler, and so would
// the payload.
void put(std::vector<u8>& v, std::initializer_list<u8> bytes) { v.insert(v.end(), bytes); }

// One instruction of a common x86-64 shape with skewed registers, displacements and call targets.
void instruction(std::vector<u8>& v, generator& g, const std::vector<u32>& functions, u64 code_size) {
    // Drawn before the switch, also for the shapes that have no register, so every instruction
    // costs this draw. Moving it changes all bytes generated after it.
    const u8 reg = u8(g.skewed(8));
    // The least of two draws favours the low cases: case 0 comes up about 23 times in 144, the
    // default case about once.
    switch (g.skewed(12, 2)) {
        case 0: put(v, {0x48, 0x8b, u8(0x40 | reg << 3 | g.skewed(8)), u8(g.skewed(32, 4) * 8)}); break;
        case 1: put(v, {0x48, 0x89, u8(0x40 | reg << 3 | g.skewed(8)), u8(g.skewed(32, 4) * 8)}); break;
        case 2: {
            // The position of the call is taken before its opcode is appended. In an idiom it is
            // the offset within the idiom, so each copy of that idiom repeats the same
            // displacement bytes.
            const u32 pc = u32(v.size() % code_size);
            v.push_back(0xe8);
            // A call displacement counts from the end of the 5-byte instruction: target 0x1000
            // from position 0x100 gives 0xefb. A target behind the call wraps around in 32 bits to
            // the negative displacement.
            put_le32(v, functions[g.skewed(u32(functions.size()), 4)] - pc - 5);
            break;
        }
        case 3: put(v, {u8(0x74 + g.skewed(4)), u8(g.skewed(64))}); break;
        case 4: put(v, {0x31, u8(0xc0 | reg << 3 | reg)}); break;
        case 5: put(v, {0x48, 0x83, u8(0xf8 | reg), u8(g.skewed(16))}); break;
        case 6:
            put(v, {0x48, 0x8d, u8(0x05 | reg << 3)});
            // The 32-bit displacement is a multiple of 8 below 512 KiB, as for aligned data.
            put_le32(v, g.skewed(1 << 16) * 8);
            break;
        case 7: put(v, {0x89, u8(0xc0 | reg << 3 | g.skewed(8))}); break;
        case 8:
            put(v, {0x0f, u8(0x84 + g.skewed(2))});
            put_le32(v, g.skewed(2048));
            break;
        case 9:
            v.push_back(0xbe);
            put_le32(v, g.skewed(4096));
            break;
        case 10: put(v, {0x48, 0x85, u8(0xc0 | reg << 3 | reg)}); break;
        default: put(v, {0x8b, u8(0x40 | reg << 3 | g.skewed(8)), u8(g.skewed(64, 4))}); break;
    }
}

// Machine-code-like bytes: functions padded to 16 bytes, built from recurring idioms (short instruction
// sequences that compilers emit again and again) mixed with one-off instructions.
void code_bytes(std::vector<u8>& v, size_t bytes, generator& g) {
    std::vector<u32> functions;
    // Call targets are drawn up front as offsets into the code; they are not tied to the function
    // starts emitted below. Four draws per call make the early entries the popular callees.
    for (int i = 0; i < 6000; ++i) functions.push_back(g.below(u32(bytes)));
    std::vector<std::vector<u8>> idioms(1500);
    for (auto& idiom : idioms) {
        // An idiom has 2 to 7 instructions. Its bytes are fixed here and copied later, which gives
        // the compressor its long matches.
        const u32 n = 2 + g.below(6);
        for (u32 i = 0; i < n; ++i) instruction(idiom, g, functions, bytes);
    }
    const size_t end = v.size() + bytes;
    while (v.size() < end) {
        put(v, {0x55, 0x48, 0x89, 0xe5});  // push rbp; mov rbp, rsp
        if (g.below(3) == 0) put(v, {0x41, 0x54, 0x53});
        const u32 body = 3 + g.below(24);
        for (u32 i = 0; i < body && v.size() < end; ++i) {
            // Half of the body steps copy an idiom, the other half make a new instruction.
            if (g.below(10) < 5) {
                const auto& idiom = idioms[g.skewed(u32(idioms.size()), 2)];
                v.insert(v.end(), idiom.begin(), idiom.end());
            } else {
                instruction(v, g, functions, bytes);
            }
        }
        put(v, {0x5d, 0xc3});  // pop rbp; ret
        while (v.size() % 16) v.push_back(0xcc);
    }
    // The epilogue, the padding or an idiom may run past the end; cutting back appends exactly the
    // requested bytes, on which the segment offsets rely.
    v.resize(end);
}

// Text-like bytes: messages from a vocabulary of syllable-built words with a skewed word frequency.
void text_bytes(std::vector<u8>& v, size_t bytes, generator& g) {
    static const char* const syllables[] = {"de", "vi", "ce", "in", "it", "re", "set", "map", "ing", "con",
                                            "fig", "er", "ror", "al", "loc", "page", "irq", "dev", "mem", "ta",
                                            "ble", "buf", "fer", "ed", "to", "ry", "ver", "sion", "ate", "un",
                                            "able", "mod", "ule", "get", "put", "ex", "ist", "on", "of", "the"};
    std::vector<std::string> words;
    for (int i = 0; i < 2500; ++i) {
        std::string w;
        // One to four syllables, one being the most frequent (about 7 in 16).
        const u32 n = 1 + g.skewed(4, 2);
        for (u32 k = 0; k < n; ++k) w += syllables[g.below(std::size(syllables))];
        words.push_back(w);
    }
    static const char* const tails[] = {"\n", ": %d\n", " %s\n", " (%lu)\n", "=%x\n", ".\n"};
    const size_t end = v.size() + bytes;
    while (v.size() < end) {
        const u32 n = 2 + g.below(8);
        for (u32 k = 0; k < n; ++k) {
            // With four draws the first tenth of the vocabulary supplies about a third of the
            // words (1 - 0.9^4 = 0.34).
            const std::string& w = words[g.skewed(u32(words.size()), 4)];
            v.insert(v.end(), w.begin(), w.end());
            if (k + 1 < n) v.push_back(g.below(8) == 0 ? '_' : ' ');
        }
        // The bound is the number of tails and has to follow the array.
        const char* tail = tails[g.below(6)];
        v.insert(v.end(), tail, tail + std::strlen(tail));
        // Each message ends in a zero byte, like a C string in rodata.
        v.push_back(0);
    }
    v.resize(end);
}

// Data-like bytes: tables of kernel addresses and small integers, zero runs, and some noise.
void data_bytes(std::vector<u8>& v, size_t bytes, generator& g) {
    const size_t end = v.size() + bytes;
    while (v.size() < end) {
        switch (g.below(4)) {
            case 0:
                for (int i = 0; i < 16; ++i) put_le64(v, 0xffffffff81000000ull + g.below(0x1000000) * 8);
                // Multiples of 8 within 128 MiB above the base. The largest product, 0x7fffff8,
                // still fits the 32-bit multiplication, and the upper bytes of neighbouring
                // entries repeat.
                break;
            case 1:
                for (int i = 0; i < 32; ++i) put_le32(v, g.skewed(256));
                break;
            // Growing the vector appends zeros, here 64 to 575 of them.
            case 2: v.resize(v.size() + 64 + g.below(512)); break;
            default:
                // The part that hardly compresses: 48 bytes straight from the generator.
                for (int i = 0; i < 48; ++i) v.push_back(u8(g.next()));
        }
    }
    v.resize(end);
}

// Where a segment lies in the file and where it goes in memory. Memory beyond filesz has no bytes
// in the file.
struct load_segment {
    u64 offset, paddr, filesz, memsz;
};

// The benchmark kernel: text, rodata and data as load segments placed as in the image (the first
// moved 2 MiB down onto its own source), a bss-only segment and a note.
struct kernel_payload {
    std::vector<u8> elf;
    std::vector<u8> member;
    // The same segments as in the program headers, kept so that the bare zlib path can lay them
    // out without parsing the ELF.
    std::vector<load_segment> loads;
};

kernel_payload make_payload() {
    kernel_payload p;
    // The fixed seed makes the payload identical in every run, so timings stay comparable. It must
    // not be zero, because the generator would then return only zeros.
    generator g{0x6b6f727675ull};
    const u64 text_offset = 0x200000, text_bytes_n = 12 << 20;
    const u64 rodata_offset = text_offset + text_bytes_n, rodata_n = 4 << 20;
    const u64 data_offset = rodata_offset + rodata_n, data_n = 3 << 20;
    const u64 note_offset = data_offset + data_n;
    // Relative to the link base, text lands at 0, rodata at 0xc01000 and data at 0x1002000, while
    // their sources start at 0x200000, 0xe00000 and 0x1200000. Moved in this order, no segment
    // overwrites the source of a later one; data moved first would destroy part of rodata.
    p.loads = {
        {text_offset, kernel_link_base, text_bytes_n, text_bytes_n},
        {rodata_offset, kernel_link_base + rodata_offset - 0x1ff000, rodata_n, rodata_n},
        {data_offset, kernel_link_base + data_offset - 0x1fe000, data_n, data_n + 0x80000},
        {note_offset + 0x1000, kernel_link_base + note_offset - 0x1fd000, 0, 0x200000},
    };

    test_elf::elf_description elf;
    elf.entry = kernel_link_base;
    std::vector<u8>& f = elf.body;
    // Positions in the body serve as file offsets, so each append below has to end exactly where
    // the next segment's offset begins.
    f.resize(0x1000);
    text_bytes(f, 0x200000 - 0x1000, g);  // filler between the headers and the first segment
    code_bytes(f, text_bytes_n, g);
    // Sixteen rounds of 256 KiB, three quarters text and one quarter tables, make up the 4 MiB.
    for (u64 done = 0; done < rodata_n; done += 0x40000) {
        text_bytes(f, 0x30000, g);
        data_bytes(f, 0x10000, g);
    }
    data_bytes(f, data_n, g);
    // A zero page for the note; its end is also the file offset of the bss-only segment, which has
    // no bytes there.
    f.resize(note_offset + 0x1000);

    for (const load_segment& l : p.loads)
        elf.program_headers.push_back({PT_LOAD, PF_R | PF_X, l.offset, l.paddr, l.paddr, l.filesz, l.memsz, 0x200000});
    elf.program_headers.push_back({PT_NOTE, PF_R, note_offset, 0, 0, 0x24, 0x24, 4});
    p.elf = test_elf::build(elf);

    // One gzip member, as the image builder makes it (best compression, FLG 0, XFL 2, OS 3).
    p.member = test_payload::gzip_member(p.elf);
    return p;
}

// Built on the first call and shared from then on. The benchmarks first reach it through
// check_paths_agree, so building and compressing it is not timed.
const kernel_payload& payload() {
    static const kernel_payload p = make_payload();
    return p;
}

// Anonymous memory, touched once so that page faults stay out of the measurement.
struct buffer {
    explicit buffer(u64 bytes) : bytes(bytes) {
        data = static_cast<u8*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (data == MAP_FAILED) std::abort();
        std::memset(data, 0, bytes);
    }
    ~buffer() { munmap(data, bytes); }
    u64 address() const { return reinterpret_cast<u64>(data); }
    u64 bytes;
    u8* data;
};

boot_parameter_block quiet_block{};  // no text screen and no serial line: the messages go nowhere

// One complete run: the globals and the heap are set again each time, so a run does not depend on
// the one before. The extractor gets the whole gzip member, header and trailer included, and lays
// the ELF out over its own inflated bytes.
void extractor_path(const kernel_payload& p, const buffer& out, const buffer& heap) {
    boot_block = &quiet_block;
    serial_base_port = 0;
    extractor_state::use_heap(heap.address(), heap_bytes);
    const u64 inflated = gunzip_to_memory(p.member.data(), s64(p.member.size()), out.address(), out.bytes);
    load_elf_segments(out.address(), inflated, out.address() + out.bytes);
}

void bare_zlib_path(const kernel_payload& p, const buffer& out) {
    z_stream s{};
    // Negative window bits select raw deflate with a 32 KiB window: zlib neither parses a gzip
    // header nor checks the CRC.
    inflateInit2(&s, -15);
    // With no optional fields in the member, the gzip header is exactly 10 bytes. The 8 trailer
    // bytes stay in the input count; inflate stops at the end of the deflate stream, before them.
    s.next_in = const_cast<u8*>(p.member.data()) + 10;
    s.avail_in = uInt(p.member.size() - 10);
    s.next_out = out.data;
    s.avail_out = uInt(out.bytes);
    if (inflate(&s, Z_FINISH) != Z_STREAM_END) std::abort();
    inflateEnd(&s);
    // Source and destination of a segment overlap, hence memmove. The order of the loads matters
    // as well, and the bss-only segment moves nothing. Memory beyond filesz is not cleared here.
    for (const auto& l : p.loads) std::memmove(out.data + (l.paddr - kernel_link_base), out.data + l.offset, l.filesz);
}

// Both paths must leave the same laid-out kernel before anything is timed.
void check_paths_agree() {
    // The library may call a benchmark function several times while it settles the iteration
    // count; the comparison runs once per process.
    static bool checked = false;
    if (checked) return;
    checked = true;
    buffer a(output_bytes), b(output_bytes), heap(heap_bytes);
    extractor_path(payload(), a, heap);
    bare_zlib_path(payload(), b);
    // Compares the full length of the ELF, so the bytes that the inflate left between and behind
    // the moved segments have to match too.
    if (std::memcmp(a.data, b.data, payload().elf.size()) != 0) {
        std::fprintf(stderr, "the extractor's layout differs from bare zlib's\n");
        std::abort();
    }
}

void report_payload(benchmark::State& state) {
    const kernel_payload& p = payload();
    state.counters["elf_MB"] = double(p.elf.size()) / 1e6;
    state.counters["compression"] = double(p.elf.size()) / double(p.member.size());
    // Throughput counts the uncompressed ELF, not the gzip input.
    state.SetBytesProcessed(s64(state.iterations()) * s64(p.elf.size()));
}

void BM_ExtractorInflateAndLayout(benchmark::State& state) {
    check_paths_agree();
    // Mapped and touched before the loop, which is where timing starts, and reused by all
    // iterations.
    buffer out(output_bytes), heap(heap_bytes);
    for (auto _ : state) {
        extractor_path(payload(), out, heap);
        // Makes the compiler treat the written buffer as observed, so the stores cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
    report_payload(state);
}

void BM_BareZlibInflateAndLayout(benchmark::State& state) {
    check_paths_agree();
    buffer out(output_bytes);
    for (auto _ : state) {
        bare_zlib_path(payload(), out);
        benchmark::ClobberMemory();
    }
    report_payload(state);
}

// Both paths in every iteration, alternating, so that a shared machine's load falls on both alike;
// ratio is the extractor's time over bare zlib's.
void BM_ExtractorOverBareZlib(benchmark::State& state) {
    check_paths_agree();
    buffer ours(output_bytes), bare(output_bytes), heap(heap_bytes);
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double> extractor_time{}, zlib_time{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        extractor_path(payload(), ours, heap);
        benchmark::ClobberMemory();
        // One reading ends the first interval and starts the second, leaving no untimed gap.
        const auto t1 = clock::now();
        bare_zlib_path(payload(), bare);
        benchmark::ClobberMemory();
        const auto t2 = clock::now();
        extractor_time += t1 - t0;
        zlib_time += t2 - t1;
    }
    const double n = double(state.iterations());
    state.counters["extractor_ms"] = extractor_time.count() * 1e3 / n;
    state.counters["zlib_ms"] = zlib_time.count() * 1e3 / n;
    // A ratio of the summed times, not a mean of ratios: 45 ms against 50 ms gives 0.9, and below
    // 1 the extractor is faster.
    state.counters["ratio"] = extractor_time.count() / zlib_time.count();
    state.counters["compression"] = double(payload().elf.size()) / double(payload().member.size());
}

BENCHMARK(BM_ExtractorInflateAndLayout)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareZlibInflateAndLayout)->Unit(benchmark::kMillisecond);
// At least three seconds, so that the alternation averages over many pairs.
BENCHMARK(BM_ExtractorOverBareZlib)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

// Outside the unnamed namespace, since it defines the program's main.
BENCHMARK_MAIN();
