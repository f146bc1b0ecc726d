// Host reference for boot_cost.py: bare zlib raw inflate of an image's gzip payload into one buffer, then
// the ELF load-segment copies the extractor makes, each phase a separate callgrind dump ("inflate",
// "segment copies") when run under valgrind --tool=callgrind --collect-atstart=no.
//
// usage: boot_cost_inflate PAYLOAD.gz
#include <valgrind/callgrind.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr std::uint64_t kernel_link_base = 0x1000000;
constexpr std::size_t gzip_header_bytes = 10;
constexpr unsigned char gzip_flag_name = 0x08;

template <typename T>
T load(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// zlib built with Z_SOLO has no allocator of its own.
void* allocate(void*, uInt items, uInt size) { return std::calloc(items, size); }
void release(void*, void* address) { std::free(address); }

[[gnu::noinline]] bool inflate_payload(const std::vector<unsigned char>& gz, std::vector<unsigned char>& out) {
    std::size_t at = gzip_header_bytes;
    if (gz[3] & gzip_flag_name)
        while (at < gz.size() && gz[at++] != 0) {
        }
    z_stream s{};
    s.zalloc = allocate;
    s.zfree = release;
    if (inflateInit2(&s, -15) != Z_OK) return false;
    s.next_in = const_cast<unsigned char*>(gz.data() + at);
    s.avail_in = static_cast<uInt>(gz.size() - at);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&s, Z_FINISH);
    inflateEnd(&s);
    return result == Z_STREAM_END && s.total_out == out.size();
}

// Every PT_LOAD segment from output + p_offset to output + p_paddr - kernel_link_base, p_filesz bytes.
[[gnu::noinline]] std::uint64_t copy_segments(std::vector<unsigned char>& out) {
    unsigned char* base = out.data();
    const auto phoff = load<std::uint64_t>(base + 0x20);
    const auto phnum = load<std::uint16_t>(base + 0x38);
    std::vector<unsigned char> headers(base + phoff, base + phoff + phnum * 56u);
    std::uint64_t copied = 0;
    for (unsigned i = 0; i < phnum; ++i) {
        const unsigned char* ph = headers.data() + i * 56u;
        if (load<std::uint32_t>(ph) != 1) continue;
        const auto offset = load<std::uint64_t>(ph + 0x08);
        const auto paddr = load<std::uint64_t>(ph + 0x18);
        const auto filesz = load<std::uint64_t>(ph + 0x20);
        std::memmove(base + (paddr - kernel_link_base), base + offset, filesz);
        copied += filesz;
    }
    return copied;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: boot_cost_inflate PAYLOAD.gz\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<unsigned char> gz{std::istreambuf_iterator<char>(file), {}};
    if (gz.size() < gzip_header_bytes + 8 || gz[0] != 0x1f || gz[1] != 0x8b || gz[2] != 8) {
        std::fprintf(stderr, "%s: not a gzip member\n", argv[1]);
        return 1;
    }
    std::vector<unsigned char> out(load<std::uint32_t>(gz.data() + gz.size() - 4));  // ISIZE

    CALLGRIND_TOGGLE_COLLECT;
    const bool inflated = inflate_payload(gz, out);
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("inflate");
    if (!inflated || load<std::uint32_t>(out.data()) != 0x464c457f) {
        std::fprintf(stderr, "%s: does not inflate to an ELF file\n", argv[1]);
        return 1;
    }
    CALLGRIND_TOGGLE_COLLECT;
    const std::uint64_t copied = copy_segments(out);
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("segment copies");
    std::printf("inflated %zu bytes, copied %llu segment bytes\n", out.size(), static_cast<unsigned long long>(copied));
    return 0;
}
