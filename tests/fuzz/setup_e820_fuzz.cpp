// Fuzz target: the setup's memory queries (collect_memory_map: the E820 walk, then E801 and AH=88h) against a
// fake BIOS that answers from the input, against a model of the walk's stop rules: each E820 call's
// registers (the continuation value handed back, the scratch buffer, its size and the signature), the
// number of calls (none after the 128th entry or a stop), the entries kept and the count, what E801 and
// 88h store, the result, and every other byte of the block left as it was.
//
// Input: E801 (a byte, bit 0: the carry; then AX, BX, CX, DX), AH=88h (a byte, bit 0: the carry; then AX),
// then one answer per E820 call: a control byte (bit 0: the carry; bit 1: EAX from the input, else the
// signature; bit 2: EBX 0, the last entry; bit 3: EBX from the input, else the call's number + 1; bits
// 4-7: ECX, the bytes written, in units of 2), EAX and EBX when the input gives them, then the bytes
// written (at most 20). Calls beyond the input's answers get the carry.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "setup/bios_call.h"
#include "setup/setup_memory.h"
#include "setup/system_queries.h"
#include "tests/fakes/fake_bios.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/fake_real_mode.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr u32 smap = 0x534d4150;  // "SMAP"
constexpr size_t most_answers = 200;

struct answer {
    bool carry;
    u32 eax, ebx, ecx;
    std::vector<u8> bytes;  // written at ES:DI
};

struct e820_call {
    u32 eax, ebx, ecx, edx;
    u16 di, es;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz::input_reader in{data, size};
    const bool e801_carry = in.byte() & 1;
    const u16 e801[4] = {in.u16le(), in.u16le(), in.u16le(), in.u16le()};
    const bool carry_88h = in.byte() & 1;
    const u16 ax_88h = in.u16le();
    std::vector<answer> answers;
    while (in.size > 0 && answers.size() < most_answers) {
        const u8 control = in.byte();
        answer a{bool(control & 1), smap, 0, u32(control >> 4) * 2, {}};
        if (control & 2) a.eax = in.u32le();
        a.ebx = control & 4 ? 0 : control & 8 ? in.u32le() : u32(answers.size() + 1);
        for (u32 i = 0; i < std::min<u32>(a.ecx, sizeof(memory_range_entry)); ++i) a.bytes.push_back(in.byte());
        answers.push_back(a);
    }

    reset_machine();
    reset_bios();
    fake_bios& b = bios();
    b.e801_supported = !e801_carry;
    b.e801_ax = e801[0];
    b.e801_bx = e801[1];
    b.e801_cx = e801[2];
    b.e801_dx = e801[3];
    b.extended_carry = carry_88h;
    b.extended_kib = ax_88h;
    std::vector<e820_call> calls;
    b.serve(0x15, 0xe820, [&](bios_register_block& r) {
        calls.push_back({r.eax, r.ebx, r.ecx, r.edx, r.di, r.es});
        if (calls.size() > answers.size()) {
            r.eflags |= eflags_carry;
            return;
        }
        const answer& a = answers[calls.size() - 1];
        // A BIOS writes no more than the caller's ECX says the buffer holds.
        const u32 n = std::min<u32>(u32(a.bytes.size()), r.ecx);
        if (!a.carry && n != 0) std::memcpy(near_pointer(r.di), a.bytes.data(), n);
        r.eax = a.eax;
        r.ebx = a.ebx;
        r.ecx = a.ecx;
        r.eflags = a.carry ? r.eflags | eflags_carry : r.eflags & ~eflags_carry;
    });

    // The block as a pattern, so that every stray write shows; the scratch buffer zeroed as the data is.
    u8* block = reinterpret_cast<u8*>(&setup_block);
    for (size_t i = 0; i < sizeof setup_block; ++i) block[i] = u8(0x5b + i * 7 + (i >> 8));
    std::vector<u8> expected_bytes(block, block + sizeof setup_block);
    auto& expected = *reinterpret_cast<boot_parameter_block*>(expected_bytes.data());
    memory_range_scratch = memory_range_entry{};

    // The model of the walk.
    memory_range_entry scratch{};
    std::vector<e820_call> expected_calls;
    u32 continuation = 0, count = 0;
    const u16 scratch_offset = near_offset(&memory_range_scratch);
    for (size_t k = 0;; ++k) {
        expected_calls.push_back({0xe820, continuation, sizeof(memory_range_entry), smap, scratch_offset, setup_segment()});
        if (k >= answers.size()) break;  // the carry; EBX comes back as it went
        const answer& a = answers[k];
        if (!a.carry && !a.bytes.empty()) std::memcpy(&scratch, a.bytes.data(), a.bytes.size());
        continuation = a.ebx;
        if (a.carry) break;
        if (a.eax != smap) {
            count = 0;
            break;
        }
        expected.memory_ranges[count++] = scratch;
        if (count == memory_range_capacity || a.ebx == 0) break;
    }
    expected.memory_range_count = u8(count);
    bool e801_stored = false;
    if (!e801_carry) {
        const bool use_cx_dx = e801[2] != 0 || e801[3] != 0;
        const u32 below_16m = use_cx_dx ? e801[2] : e801[0], above_16m = use_cx_dx ? e801[3] : e801[1];
        if (below_16m < 0x3c00) expected.memory_kib_above_1m = below_16m;
        if (below_16m == 0x3c00) expected.memory_kib_above_1m = above_16m * 64 + 0x3c00;
        e801_stored = below_16m <= 0x3c00;
    }
    expected.screen.memory_kib_above_1m_88h = ax_88h;
    const int expected_result = count != 0 || e801_stored || !carry_88h ? 0 : -1;

    const int result = collect_memory_map();

    const std::string what = std::to_string(answers.size()) + " E820 answers, " + std::to_string(count) + " kept";
    FUZZ_CHECK(calls.size() == expected_calls.size(), what + ": " + std::to_string(calls.size()) + " E820 calls, the model " +
                                                          std::to_string(expected_calls.size()));
    for (size_t k = 0; k < calls.size(); ++k) {
        const e820_call& c = calls[k];
        const e820_call& e = expected_calls[k];
        FUZZ_CHECK(c.eax == e.eax && c.ecx == e.ecx && c.edx == e.edx && c.di == e.di && c.es == e.es,
                   what + ": the registers of call " + std::to_string(k));
        FUZZ_CHECK(c.ebx == e.ebx, what + ": call " + std::to_string(k) + " got EBX " + std::to_string(c.ebx) +
                                       ", the continuation " + std::to_string(e.ebx));
    }
    FUZZ_CHECK(std::memcmp(&memory_range_scratch, &scratch, sizeof scratch) == 0, what + ": the scratch buffer");
    const size_t at = size_t(std::mismatch(block, block + sizeof setup_block, expected_bytes.begin()).first - block);
    char offset[16];
    std::snprintf(offset, sizeof offset, "0x%03zx", at);
    FUZZ_CHECK(at == sizeof setup_block, what + ": block byte " + offset);
    FUZZ_CHECK(result == expected_result, what + ": result " + std::to_string(result));
    return 0;
}
