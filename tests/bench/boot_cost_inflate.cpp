// Host reference of boot_cost.py: a bare raw inflate of an image's gzip payload into one buffer, made by
// the image's own zlib objects (korvu_zlib_image, compiled in the image64 mode). Only the inflate is
// counted: run under valgrind --tool=callgrind --collect-atstart=no, it dumps one profile named "inflate".
//
// usage: korvu_bench_boot_cost_inflate PAYLOAD.gz
#include <valgrind/callgrind.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr std::size_t gzip_header_bytes = 10;
constexpr std::size_t gzip_trailer_bytes = 8;
constexpr unsigned char gzip_flag_name = 0x08;

// The image's zlib is built without an allocator of its own (Z_SOLO). A bump allocator over a zeroed
// arena, like the extractor's heap, keeps the C library's allocator out of the count.
alignas(16) unsigned char arena[0x8000];
std::size_t arena_used = 0;

void* allocate(void*, uInt items, uInt size) {
    const std::size_t bytes = (std::size_t(items) * size + 15) & ~std::size_t(15);
    if (bytes > sizeof arena - arena_used) return nullptr;
    void* block = arena + arena_used;
    arena_used += bytes;
    return block;
}

void release(void*, void*) {}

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: korvu_bench_boot_cost_inflate PAYLOAD.gz\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<unsigned char> gz{std::istreambuf_iterator<char>(file), {}};
    if (gz.size() < gzip_header_bytes + gzip_trailer_bytes || gz[0] != 0x1f || gz[1] != 0x8b || gz[2] != 8) {
        std::fprintf(stderr, "%s: not a gzip member\n", argv[1]);
        return 1;
    }
    std::uint32_t isize;
    std::memcpy(&isize, gz.data() + gz.size() - 4, sizeof isize);
    std::vector<unsigned char> out(isize);

    CALLGRIND_TOGGLE_COLLECT;
    const bool inflated = inflate_payload(gz, out);
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("inflate");
    if (!inflated) {
        std::fprintf(stderr, "%s: does not inflate to its ISIZE\n", argv[1]);
        return 1;
    }
    std::printf("inflated %zu bytes\n", out.size());
    return 0;
}
