// Build-host generator of the test kernel's segment patterns: code-like and text-like bytes with the
// compressibility of a real kernel, one binary per load segment, plus the assembly that embeds them and
// a header with their sizes and CRC-32 values for the kernel's run-time check.
//
//   korvu_testkernel_patterns OUTDIR SIZE0 SIZE1 SIZE2 SIZE3
//
// Writes OUTDIR/pattern_N.bin, OUTDIR/patterns.S and OUTDIR/patterns.h. The output depends only on the
// sizes: every pattern comes from a fixed seed.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testkernel/crc32.h"
#include "testkernel/xorshift.h"

namespace {

constexpr int pattern_count = 4;

using generator = xorshift_generator;

void put32(std::vector<u8>& out, u32 v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}

// Instructions as compiled x86-64 code has them: prologues, moves with small displacements, calls with
// nearby targets, short branches, a few favourite constants.
void emit_instruction(generator& g, std::vector<u8>& out) {
    static const u32 constants[] = {0, 1, 2, 4, 8, 0x10, 0x20, 0x40, 0x100, 0x1000, 0xffffffff, 0x3f8, 0x80};
    switch (g.below(16)) {
    case 0:  // function prologue
        out.insert(out.end(), {0x55, 0x48, 0x89, 0xe5, 0x41, 0x54, 0x53});
        break;
    case 1:  // epilogue
        out.insert(out.end(), {0x5b, 0x41, 0x5c, 0x5d, 0xc3});
        if (g.below(2)) out.insert(out.end(), {0x0f, 0x1f, 0x44, 0x00, 0x00});
        break;
    case 2:
    case 3:  // mov reg, [rbp/rbx + disp8]
        out.insert(out.end(), {0x48, static_cast<u8>(g.below(2) ? 0x8b : 0x89),
                               static_cast<u8>(0x43 + 8 * g.below(8) + 2 * g.below(2)),
                               static_cast<u8>(8 * g.below(16))});
        break;
    case 4:  // call rel32 to a nearby routine
        out.push_back(0xe8);
        put32(out, static_cast<u32>(static_cast<s32>(g.below(0x4000)) - 0x2000) * 16);
        break;
    case 5:  // short conditional branch
        out.insert(out.end(), {static_cast<u8>(0x74 + g.below(4)), static_cast<u8>(g.below(0x40))});
        break;
    case 6:  // mov r32, imm32
        out.push_back(static_cast<u8>(0xb8 + g.below(8)));
        put32(out, constants[g.below(sizeof constants / sizeof constants[0])]);
        break;
    case 7:  // lea rdi/rsi, [rip + disp32]
        out.insert(out.end(), {0x48, 0x8d, static_cast<u8>(g.below(2) ? 0x3d : 0x35)});
        put32(out, g.below(0x100000));
        break;
    case 8:
        out.insert(out.end(), {0x85, 0xc0});  // test eax, eax
        break;
    case 9:  // cmp reg, imm8
        out.insert(out.end(), {0x83, static_cast<u8>(0xf8 + g.below(8)), static_cast<u8>(g.below(32))});
        break;
    case 10:
        out.insert(out.end(), {0x31, 0xc0});  // xor eax, eax
        break;
    case 11:  // mov reg, reg
        out.insert(out.end(), {0x48, 0x89, static_cast<u8>(0xc0 + g.below(64))});
        break;
    case 12:  // add/sub rsp, imm8
        out.insert(out.end(), {0x48, 0x83, static_cast<u8>(g.below(2) ? 0xc4 : 0xec),
                               static_cast<u8>(8 * g.below(16))});
        break;
    case 13:  // movzx
        out.insert(out.end(), {0x0f, 0xb6, static_cast<u8>(0xc0 + g.below(64))});
        break;
    case 14:  // push/pop of a callee-saved register
        out.push_back(static_cast<u8>(0x50 + g.below(16)));
        break;
    default:  // a raw byte: immediates and tables inside code
        out.push_back(static_cast<u8>(g.next() >> 56));
        break;
    }
}

// Code repeats itself: idioms and inlined helpers recur with different call targets. The stream is
// made of snippets from a fixed pool, picked with a skew towards the common ones, between fresh
// instructions and calls.
struct code_pool {
    std::vector<std::vector<u8>> snippets;

    explicit code_pool(generator& g) {
        snippets.resize(1024);
        for (auto& s : snippets) {
            const u32 length = 6 + g.below(40);
            while (s.size() < length) emit_instruction(g, s);
        }
    }
};

void emit_code(generator& g, const code_pool& pool, std::vector<u8>& out, size_t n) {
    const size_t end = out.size() + n;
    const u32 count = static_cast<u32>(pool.snippets.size());
    while (out.size() < end) {
        const u32 choice = g.below(10);
        if (choice < 9) {
            const auto& s = pool.snippets[g.below(g.below(count) + 1)];
            out.insert(out.end(), s.begin(), s.end());
        } else {
            emit_instruction(g, out);
        }
    }
    out.resize(end);
}

// Prose: words of a small vocabulary with punctuation and line breaks.
void emit_text(generator& g, std::vector<u8>& out, size_t n) {
    static const char* const words[] = {
        "the",     "of",      "and",     "to",       "in",      "is",       "a",        "that",     "for",
        "memory",  "page",    "table",   "address",  "kernel",  "boot",     "block",    "segment",  "entry",
        "loader",  "header",  "serial",  "console",  "screen",  "line",     "value",    "field",    "bytes",
        "offset",  "length",  "mode",    "long",     "protected", "real",   "stack",    "heap",     "copy",
        "move",    "image",   "payload", "inflate",  "output",  "input",    "range",    "map",      "firmware",
        "device",  "port",    "register", "flag",    "bit",     "set",      "clear",    "read",     "write",
        "when",    "then",    "else",    "every",    "each",    "one",      "two",      "zero",     "first",
        "last",    "next",    "from",    "with",     "without", "above",    "below",    "after",    "before",
        "returns", "calls",   "checks",  "halts",    "prints",  "keeps",    "builds",   "loads",    "enters",
        "interrupt", "descriptor", "selector", "processor", "identity", "mapping", "command", "option",
        "error",   "message", "status",  "version",  "size",    "count",    "state",    "order",    "number"};
    constexpr u32 word_count = sizeof words / sizeof words[0];
    const size_t end = out.size() + n;
    size_t column = 0;
    bool sentence_start = true;
    while (out.size() < end) {
        std::string w = words[g.below(word_count)];
        if (sentence_start) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        sentence_start = false;
        if (g.below(40) == 0) w += std::to_string(g.below(4096));
        u32 p = g.below(20);
        if (p == 0) {
            w += ".";
            sentence_start = true;
        } else if (p == 1) {
            w += ",";
        }
        if (column + w.size() > 72) {
            out.push_back('\n');
            column = 0;
        } else if (column > 0) {
            out.push_back(' ');
            ++column;
        }
        out.insert(out.end(), w.begin(), w.end());
        column += w.size();
    }
    out.resize(end);
}

// Small tables: counters, offsets and a few random words, as in initialised data.
void emit_table(generator& g, std::vector<u8>& out, size_t n) {
    const size_t end = out.size() + n;
    u32 base = g.below(0x10000) * 16;
    u32 step = 4u << g.below(6);
    while (out.size() < end) {
        if (g.below(4) == 0) {
            put32(out, static_cast<u32>(g.next()));
        } else {
            put32(out, base);
            base += step;
        }
    }
    out.resize(end);
}

std::vector<u8> make_pattern(int index, size_t size) {
    generator g{0x9e3779b97f4a7c15ull * static_cast<u64>(index + 1) ^ 0x4b6f727675ull};
    const code_pool pool(g);
    std::vector<u8> out;
    out.reserve(size);
    while (out.size() < size) {
        size_t chunk = 256 + g.below(4096);
        if (chunk > size - out.size()) chunk = size - out.size();
        u32 kind = g.below(20);
        if (kind < 13)
            emit_code(g, pool, out, chunk);
        else if (kind < 18)
            emit_text(g, out, chunk);
        else
            emit_table(g, out, chunk);
    }
    return out;
}

bool write_file(const std::string& path, const void* data, size_t size) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 + pattern_count) {
        std::fprintf(stderr, "usage: %s OUTDIR SIZE0 SIZE1 SIZE2 SIZE3\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::string assembly =
        "// Generated by korvu_testkernel_patterns: one pattern per load segment of the test kernel.\n";
    std::string header =
        "// Generated by korvu_testkernel_patterns: sizes and CRC-32 of the test kernel's segment patterns.\n"
        "#pragma once\n\n#include \"image/types.h\"\n\n";
    std::string sizes, crcs;
    for (int i = 0; i < pattern_count; ++i) {
        char* end = nullptr;
        const unsigned long long size = std::strtoull(argv[2 + i], &end, 0);
        if (*end != '\0' || size == 0) {
            std::fprintf(stderr, "bad size '%s'\n", argv[2 + i]);
            return 2;
        }
        const std::vector<u8> bytes = make_pattern(i, size);
        const std::string bin = dir + "/pattern_" + std::to_string(i) + ".bin";
        if (!write_file(bin, bytes.data(), bytes.size())) {
            std::fprintf(stderr, "cannot write %s\n", bin.c_str());
            return 1;
        }
        const u32 crc = crc32_update(0, bytes.data(), bytes.size());
        const std::string n = std::to_string(i);
        assembly += "\t.section .kt_pattern." + n + ",\"a\",@progbits\n\t.globl kt_pattern_" + n +
                    "\nkt_pattern_" + n + ":\n\t.incbin \"" + bin + "\"\n";
        char text[64];
        std::snprintf(text, sizeof text, "%s0x%llx", i ? ", " : "", size);
        sizes += text;
        std::snprintf(text, sizeof text, "%s0x%08x", i ? ", " : "", crc);
        crcs += text;
    }
    assembly += "\t.section .note.GNU-stack,\"\",@progbits\n";
    header += "constexpr int kt_pattern_count = " + std::to_string(pattern_count) + ";\n" +
              "constexpr u64 kt_pattern_size[kt_pattern_count] = {" + sizes + "};\n" +
              "constexpr u32 kt_pattern_crc32[kt_pattern_count] = {" + crcs + "};\n";
    if (!write_file(dir + "/patterns.S", assembly.data(), assembly.size()) ||
        !write_file(dir + "/patterns.h", header.data(), header.size())) {
        std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
