// Payload inflation: the gzip member header, zlib driven in one call without a window, and every halt.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "extractor/globals.h"
#include "extractor/gunzip.h"
#include "tests/fakes/fake_platform.h"
#include "tests/support/payload_builder.h"
#include "tests/unit/extractor/extractor_test_support.h"

namespace {

// What the test saw of the extractor's inflate calls (the interposed inflate below records it).
struct inflate_record {
    int calls = 0;
    std::vector<int> flushes;
    uInt first_avail_out = 0;
    u64 peak_heap_bytes = 0;  // furthest stub_heap_next got beyond stub_heap_start around the calls
    int last_result = Z_OK;
};
inflate_record seen;

void note_heap() {
    if (stub_heap_next > stub_heap_start && stub_heap_next - stub_heap_start > seen.peak_heap_bytes)
        seen.peak_heap_bytes = stub_heap_next - stub_heap_start;
}

}  // namespace

// Interposes zlib's inflate for the whole test program: counts the calls and watches the heap around
// each of them, then forwards to the real one.
extern "C" int inflate(z_streamp stream, int flush) {
    using inflate_function = int (*)(z_streamp, int);
    static const auto real = reinterpret_cast<inflate_function>(dlsym(RTLD_NEXT, "inflate"));
    if (seen.calls++ == 0) seen.first_avail_out = stream->avail_out;
    seen.flushes.push_back(flush);
    note_heap();
    seen.last_result = real(stream, flush);
    note_heap();
    return seen.last_result;
}

namespace {

using namespace extractor_test;
using test_payload::flag_extra;
using test_payload::flag_header_crc;
using test_payload::flag_name;
using test_payload::flag_text;

constexpr u64 heap_bytes = 0x8000;
constexpr u64 page = 0x1000;
constexpr u64 output_bytes = 64 << 20;
constexpr u8 output_fill = 0xa5;

// Kernel-like data: runs of pseudo-random bytes, text, and repeats from up to 30 KiB back.
std::vector<u8> sample_data(size_t size) {
    std::vector<u8> data;
    u32 state = 12345;
    auto next = [&] { return state = state * 1103515245 + 12345; };
    while (data.size() < size) {
        switch ((next() >> 16) % 3) {
            case 0:
                for (int i = 0; i < 200; ++i) data.push_back(u8(next() >> 24));
                break;
            case 1:
                for (char c : std::string("early console in decompress_kernel ")) data.push_back(u8(c));
                break;
            default:
                if (data.size() > 30000) {
                    const size_t from = data.size() - 20000 - (next() >> 16) % 10000;
                    for (int i = 0; i < 300; ++i) data.push_back(data[from + i]);
                }
        }
    }
    data.resize(size);
    return data;
}

// The members here carry a modification time, which the extractor must skip with the rest of the fixed header.
constexpr u32 member_mtime = 0x12345678;

std::vector<u8> gzip_header(u8 flags) { return test_payload::gzip_header(flags, member_mtime); }

std::vector<u8> gzip_member(const std::vector<u8>& data, u8 flags = 0, const std::string& name = {}) {
    return test_payload::gzip_member(data, {flags, name, member_mtime});
}

// Anonymous memory that the test owns, with an inaccessible page on each side; the bytes end right where the
// upper one begins.
struct guarded_mapping {
    explicit guarded_mapping(u64 bytes) : bytes(bytes), span((bytes + page - 1) / page * page) {
        base = static_cast<u8*>(mmap(nullptr, span + 2 * page, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        EXPECT_NE(base, MAP_FAILED);
        mprotect(base, page, PROT_NONE);
        mprotect(base + page + span, page, PROT_NONE);
    }
    ~guarded_mapping() { munmap(base, span + 2 * page); }
    u8* data() const { return base + page + span - bytes; }
    u64 address() const { return reinterpret_cast<u64>(data()); }
    u64 bytes;
    u64 span;
    u8* base;
};

// Bytes of zlib's inflate state, as zlib itself asks for them when raw inflate is initialised.
u64 inflate_state_bytes() {
    static u64 bytes = [] {
        u64 asked = 0;
        z_stream s{};
        s.opaque = &asked;
        s.zalloc = [](void* opaque, uInt items, uInt size) -> void* {
            *static_cast<u64*>(opaque) += u64(items) * size;
            return calloc(items, size);
        };
        s.zfree = [](void*, void* p) { free(p); };
        EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
        inflateEnd(&s);
        return asked;
    }();
    return bytes;
}

// The stream record (a multiple of 4 bytes, so the state follows it directly) plus the state.
u64 inflation_peak_bytes() {
    static_assert(sizeof(z_stream) % 8 == 0);
    return sizeof(z_stream) + inflate_state_bytes();
}

// The block has no text screen: messages reach the serial line only.
class Gunzip : public ExtractorWithBlock {
protected:
    void reset() override {
        ExtractorWithBlock::reset();
        seen = inflate_record{};
        serial_base_port = com1;
        use_heap(heap_bytes);
        std::memset(output.data(), output_fill, 4 << 20);
    }

    // A heap of the given size ending close to the guard page. Like the image's stub_heap it starts on an
    // 8-byte boundary, which zlib's records need; the stream record's size keeps the state on one too.
    void use_heap(u64 bytes) { extractor_state::use_heap((heap.address() + heap_bytes - bytes) & ~u64(7), bytes); }

    // Inflates into the whole output mapping; returns the inflated byte count.
    u64 inflate_member(const std::vector<u8>& member) {
        return gunzip_to_memory(member.data(), s64(member.size()), output.address(), output_bytes);
    }

    void expect_inflated(const std::vector<u8>& data, const std::string& what) {
        EXPECT_EQ(std::memcmp(output.data(), data.data(), data.size()), 0) << what;
        for (size_t i = data.size(); i < data.size() + 4096; ++i)
            ASSERT_EQ(output.data()[i], output_fill) << what << ": byte " << i << " behind the inflated data";
    }

    guarded_mapping heap{heap_bytes};
    guarded_mapping output{output_bytes};
};

TEST_F(Gunzip, AnIntactMemberInflatesInOneCallWithoutAWindow) {
    const std::vector<u8> data = sample_data(300000);
    std::vector<u8> wrong_trailer = gzip_member(data);
    wrong_trailer[wrong_trailer.size() - 8] ^= 0xff;  // CRC-32
    wrong_trailer[wrong_trailer.size() - 1] ^= 0x40;  // ISIZE
    std::vector<u8> no_trailer = gzip_member(data);
    no_trailer.resize(no_trailer.size() - 8);

    struct intact_case {
        const char* what;
        std::vector<u8> member;
    } cases[] = {
        {"plain member", gzip_member(data)},
        {"file name skipped", gzip_member(data, flag_name, "vmkorvu")},
        {"empty file name", gzip_member(data, flag_name, "")},
        {"text flag ignored", gzip_member(data, flag_text)},
        {"wrong CRC-32 and ISIZE", wrong_trailer},
        {"no trailer at all", no_trailer},
    };
    for (const auto& c : cases) {
        reset();
        EXPECT_EQ(inflate_member(c.member), data.size()) << c.what;
        EXPECT_EQ(machine().uart(com1).transmitted, "") << c.what;
        expect_inflated(data, c.what);
        EXPECT_EQ(seen.calls, 1) << c.what << ": one inflate call, so no_more_input was never asked";
        EXPECT_EQ(seen.flushes, std::vector<int>{Z_FINISH}) << c.what;
        EXPECT_EQ(seen.first_avail_out, output_bytes) << c.what << ": the whole output buffer at once";
        EXPECT_EQ(seen.peak_heap_bytes, inflation_peak_bytes()) << c.what << ": stream and state only, no window";
        EXPECT_EQ(stub_heap_live, 0) << c.what;
        EXPECT_EQ(stub_heap_next, stub_heap_start) << c.what << ": the heap is empty again";
    }
}

TEST_F(Gunzip, TheHeapNeedsRoomForTheStreamAndTheStateAndNothingMore) {
    const std::vector<u8> data = sample_data(100000);
    const std::vector<u8> member = gzip_member(data);
    const u64 peak = inflation_peak_bytes();
    ASSERT_LT(peak + 1, heap_bytes);

    struct room_case {
        u64 heap;
        const char* message;  // nullptr: inflates
    } cases[] = {
        {sizeof(z_stream), "Out of memory while allocating z_stream"},  // would end on the heap end
        {sizeof(z_stream) + 1, "Out of memory while allocating workspace"},
        {peak, "Out of memory while allocating workspace"},
        {peak + 1, nullptr},
    };
    for (const auto& c : cases) {
        reset();
        use_heap(c.heap);
        if (c.message) {
            EXPECT_EQ(halt_transcript([&] { inflate_member(member); }), halt_frame(c.message)) << "heap " << c.heap;
            EXPECT_EQ(seen.calls, 0);
        } else {
            inflate_member(member);
            expect_inflated(data, "heap of exactly the peak plus its never-used last byte");
        }
    }
}

TEST_F(Gunzip, BrokenMembersHaltWithTheirMessage) {
    const std::vector<u8> data = sample_data(100000);
    const std::vector<u8> member = gzip_member(data);
    auto with = [](std::vector<u8> bytes, std::initializer_list<u8> more) {
        bytes.insert(bytes.end(), more);
        return bytes;
    };
    auto prefix = [&](size_t n) { return std::vector<u8>(member.begin(), member.begin() + n); };
    auto changed = [&](size_t at, u8 value) {
        std::vector<u8> bytes = member;
        bytes[at] = value;
        return bytes;
    };

    struct broken_case {
        const char* what;
        std::vector<u8> bytes;
        const char* message;
        int inflate_calls;
    } cases[] = {
        {"9 bytes", prefix(9), "Not a gzip file", 0},
        {"10 bytes, nothing to inflate", prefix(10), "read error", 0},
        {"ID1 wrong", changed(0, 0x1e), "Not a gzip file", 0},
        {"ID2 wrong", changed(1, 0x8c), "Not a gzip file", 0},
        {"method not deflate", changed(2, 7), "Not a gzip file", 0},
        {"file name without its NUL", with(gzip_header(flag_name), {'v', 'm', 'k'}), "header error", 0},
        {"file name whose NUL is the last byte", with(gzip_header(flag_name), {'v', 'm', 'k', 0}), "read error", 0},
        {"cut in the middle of the deflate data", prefix(member.size() / 2), "read error", 1},
        {"cut after the first deflate byte", prefix(11), "read error", 1},
        // BFINAL set, reserved block type 3.
        {"reserved block type", with(gzip_header(0), {0x07, 0, 0, 0}), "uncompression error", 1},
        // A stored block whose length and its complement disagree.
        {"stored block lengths", with(gzip_header(0), {0x01, 5, 0, 0, 0, 'x'}), "uncompression error", 1},
        // FEXTRA is not handled: its bytes reach the inflater, here as the reserved block type.
        {"extra field inflated as deflate data", with(gzip_header(flag_extra), {0x07, 0x00, 'a', 'b'}),
         "uncompression error", 1},
        {"header CRC inflated as deflate data", with(gzip_header(flag_header_crc), {0x07, 0x00, 1, 2}),
         "uncompression error", 1},
    };
    for (const auto& c : cases) {
        reset();
        EXPECT_EQ(halt_transcript([&] { inflate_member(c.bytes); }), halt_frame(c.message)) << c.what;
        EXPECT_EQ(seen.calls, c.inflate_calls) << c.what;
        for (int flush : seen.flushes) EXPECT_EQ(flush, Z_FINISH) << c.what;
    }
}

// A stream cut short comes back from zlib either as a buffer error or, when it then wants a window that
// the heap cannot hold, as a memory error; both mean "more input needed", and there is none.
TEST_F(Gunzip, BothWaysZlibReportsAStreamCutShortEndInReadError) {
    const std::vector<u8> member = gzip_member(sample_data(100000));
    for (auto [cut, result] : {std::pair{size_t(11), Z_BUF_ERROR}, std::pair{member.size() / 2, Z_MEM_ERROR}}) {
        reset();
        const std::vector<u8> bytes(member.begin(), member.begin() + cut);
        EXPECT_EQ(halt_transcript([&] { inflate_member(bytes); }), halt_frame("read error")) << "cut at " << cut;
        EXPECT_EQ(seen.last_result, result) << "cut at " << cut;
    }
}

// The inflater writes no byte beyond the output buffer: a stream that wants more room halts instead, in the
// same single call and without a window.
TEST_F(Gunzip, AStreamLargerThanTheOutputBufferHaltsAtItsEnd) {
    const std::vector<u8> zeros(1 << 20, 0);
    const std::vector<u8> data = sample_data(100000);
    struct room_case {
        const char* what;
        std::vector<u8> data;
        u64 room;
        bool fits;
    } cases[] = {
        {"1 MiB of zeros against 4 KiB", zeros, 0x1000, false},
        {"1 MiB of zeros against 1 MiB less one byte", zeros, zeros.size() - 1, false},
        {"1 MiB of zeros against exactly 1 MiB", zeros, zeros.size(), true},
        {"kernel-like data against one byte less", data, data.size() - 1, false},
        {"kernel-like data against exactly its size", data, data.size(), true},
        {"any data against no room", data, 0, false},
    };
    for (const auto& c : cases) {
        reset();
        const std::vector<u8> member = gzip_member(c.data);
        // The buffer's end is followed by an inaccessible page.
        guarded_mapping room(c.room);
        if (c.fits) {
            EXPECT_EQ(gunzip_to_memory(member.data(), s64(member.size()), room.address(), c.room), c.data.size())
                << c.what;
            EXPECT_EQ(std::memcmp(room.data(), c.data.data(), c.data.size()), 0) << c.what;
        } else {
            EXPECT_EQ(halt_transcript([&] { gunzip_to_memory(member.data(), s64(member.size()), room.address(), c.room); }),
                      halt_frame("uncompression error")) << c.what;
            EXPECT_EQ(stub_heap_live, 2) << c.what << ": the stream and its state, and no window";
        }
        EXPECT_EQ(seen.calls, 1) << c.what;
        EXPECT_EQ(seen.first_avail_out, c.room) << c.what;
    }
}

// The room handed to zlib is the output buffer's, as far as its 32-bit count reaches.
TEST_F(Gunzip, RoomBeyondTheCountFieldIsGivenAsItsLargestValue) {
    const std::vector<u8> data = sample_data(1000);
    const std::vector<u8> member = gzip_member(data);
    EXPECT_EQ(gunzip_to_memory(member.data(), s64(member.size()), output.address(), u64(1) << 40), data.size());
    EXPECT_EQ(seen.first_avail_out, 0xffffffffu);
}

TEST_F(Gunzip, ANegativeInputLengthIsNotAGzipFile) {
    const std::vector<u8> member = gzip_member(sample_data(1000));
    EXPECT_EQ(halt_transcript([&] { gunzip_to_memory(member.data(), -1, output.address(), output_bytes); }),
              halt_frame("Not a gzip file"));
}

TEST_F(Gunzip, OutputAddressZeroHaltsBeforeTheHeapIsUsed) {
    const std::vector<u8> member = gzip_member(sample_data(1000));
    EXPECT_EQ(halt_transcript([&] { gunzip_to_memory(member.data(), s64(member.size()), 0, output_bytes); }),
              halt_frame("Out of memory while allocating output buffer"));
    EXPECT_EQ(stub_heap_next, 0u);
    EXPECT_EQ(stub_heap_live, 0);
}

TEST_F(Gunzip, WithoutInputTheRefillBufferComesFirstAndTheRefillHasNothing) {
    EXPECT_EQ(halt_transcript([&] { gunzip_to_memory(nullptr, 12345, output.address(), output_bytes); }),
              halt_frame("Not a gzip file"));
    EXPECT_EQ(stub_heap_live, 3) << "input buffer, stream and state; nothing is released on a halt";
    EXPECT_EQ(stub_heap_next, stub_heap_start + 0x4000 + inflation_peak_bytes());

    reset();
    use_heap(0x4000);
    EXPECT_EQ(halt_transcript([&] { gunzip_to_memory(nullptr, 0, output.address(), output_bytes); }),
              halt_frame("Out of memory while allocating input buffer"));
}

TEST_F(Gunzip, TheRefillStepNeverHasInput) {
    u8 buffer[16];
    std::memset(buffer, 0x5a, sizeof buffer);
    EXPECT_EQ(no_more_input(buffer, sizeof buffer), -1);
    for (u8 b : buffer) EXPECT_EQ(b, 0x5a);
}

TEST_F(Gunzip, TheAllocationCallbacksTakeItemsTimesSizeFromTheHeap) {
    void* a = zalloc(nullptr, 3, 5);
    void* b = zalloc(nullptr, 1, 1);
    EXPECT_EQ(reinterpret_cast<u64>(a), stub_heap_start);
    EXPECT_EQ(reinterpret_cast<u64>(b), stub_heap_start + 16);
    EXPECT_EQ(zalloc(nullptr, 0x100, 0x80), nullptr) << "0x8000 bytes would end beyond the heap";
    zfree(nullptr, b);
    zfree(nullptr, a);
    EXPECT_EQ(stub_heap_live, 0);
    EXPECT_EQ(stub_heap_next, stub_heap_start);
}

}  // namespace
