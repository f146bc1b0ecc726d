// Shared pieces of the fuzz targets: guarded memory, a reader over the fuzzer's bytes, the check that stops a
// run, and the halt transcript of the extractor's fake machine.
#pragma once

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image/types.h"

namespace fuzz {

constexpr u64 page = 0x1000;

// A failed check: the message, then abort(), which libFuzzer reports with the input that caused it.
[[noreturn]] inline void fail(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
    std::abort();
}
#define FUZZ_CHECK(condition, what)                                                  \
    do {                                                                             \
        if (!(condition)) ::fuzz::fail(__FILE__, __LINE__, std::string(#condition) + ": " + (what)); \
    } while (0)

// Anonymous memory of at least bytes bytes between two inaccessible pages; end() is the first byte of the
// upper one, so a buffer placed to end at end() faults on the first byte written or read past it.
class guarded_region {
public:
    explicit guarded_region(u64 bytes) : span_((bytes + page - 1) / page * page) {
        void* p = mmap(nullptr, span_ + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (p == MAP_FAILED) std::abort();
        base_ = static_cast<u8*>(p);
        if (mprotect(base_, page, PROT_NONE) != 0 || mprotect(base_ + page + span_, page, PROT_NONE) != 0) std::abort();
    }
    ~guarded_region() { munmap(base_, span_ + 2 * page); }
    guarded_region(const guarded_region&) = delete;
    guarded_region& operator=(const guarded_region&) = delete;

    u8* begin() const { return base_ + page; }
    u8* end() const { return base_ + page + span_; }
    u64 span() const { return span_; }
    // The last bytes bytes before the upper guard page.
    u8* tail(u64 bytes) const { return end() - bytes; }

private:
    u64 span_;
    u8* base_;
};

// A window of address space handing out buffers that each end at an inaccessible page, with another below
// them; a buffer given back becomes inaccessible, so a later use of it faults too. reset() gives back
// every buffer. With a fixed base the window lies there (below 4 GiB for a 32-bit firmware's memory).
class guarded_arena {
public:
    explicit guarded_arena(u64 bytes, u64 fixed_base = 0) : span_(bytes) {
        const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (fixed_base ? MAP_FIXED_NOREPLACE : 0);
        void* p = mmap(reinterpret_cast<void*>(fixed_base), span_, PROT_NONE, flags, -1, 0);
        if (p == MAP_FAILED || (fixed_base && p != reinterpret_cast<void*>(fixed_base))) std::abort();
        base_ = static_cast<u8*>(p);
        next_ = base_ + page;
    }
    ~guarded_arena() { munmap(base_, span_); }
    guarded_arena(const guarded_arena&) = delete;
    guarded_arena& operator=(const guarded_arena&) = delete;

    // bytes bytes (0 gives the address of the guard page itself), ending where the next guard page begins.
    u8* allocate(u64 bytes) {
        const u64 pages = bytes == 0 ? 0 : (bytes + page - 1) / page;
        if (u64(base_ + span_ - next_) < (pages + 1) * page) {
            std::fprintf(stderr, "guarded_arena: %llu bytes asked, the window is used up\n",
                         static_cast<unsigned long long>(bytes));
            std::abort();
        }
        u8* start = next_;
        if (pages != 0 && mprotect(start, pages * page, PROT_READ | PROT_WRITE) != 0) std::abort();
        next_ += (pages + 1) * page;
        return start + pages * page - bytes;
    }
    // Makes the pages of a buffer of bytes bytes at p inaccessible again.
    void release(u8* p, u64 bytes) {
        if (bytes == 0) return;
        u8* first = p + bytes - (bytes + page - 1) / page * page;
        if (mprotect(first, u64(p + bytes - first), PROT_NONE) != 0) std::abort();
    }
    void reset() {
        if (mprotect(base_, u64(next_ - base_), PROT_NONE) != 0) std::abort();
        next_ = base_ + page;
    }
    bool holds(const void* p) const { return p >= base_ && p < base_ + span_; }

private:
    u64 span_;
    u8* base_;
    u8* next_;
};

// Takes bytes from the front of the fuzzer's input; beyond its end every byte reads as 0.
struct input_reader {
    const u8* data;
    size_t size;

    u8 byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    u16 u16le() { return u16(byte() | byte() << 8); }
    u32 u32le() { return u32(u16le() | u32(u16le()) << 16); }
    u64 u64le() { return u32le() | u64(u32le()) << 32; }
    // The rest of the input.
    std::string rest() {
        std::string s(reinterpret_cast<const char*>(data), size);
        data += size;
        size = 0;
        return s;
    }
};

// halt_with_message's frame on the serial line, and the message inside it; empty when the transcript ends
// otherwise.
inline const std::string halt_tail = "\r\n\r\n -- System halted";
inline std::string halt_message(const std::string& transcript) {
    const std::string head = "\r\n\r\n";
    if (transcript.size() < head.size() + halt_tail.size() ||
        transcript.compare(transcript.size() - halt_tail.size(), halt_tail.size(), halt_tail) != 0)
        return {};
    const std::string framed = transcript.substr(0, transcript.size() - halt_tail.size());
    const size_t start = framed.rfind(head);
    return start == std::string::npos ? std::string() : framed.substr(start + head.size());
}

}  // namespace fuzz
