// The payload's gzip member: fixed header bytes, one member that any gzip reader inflates to the
// kernel, and the checks made on a member read back.
#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/tools/synthetic_inputs.h"
#include "tools/mkimage/gzip_member.h"

namespace {

using namespace mkimage;

// Inflates with zlib's own gzip reader; also reports what follows the first member.
std::vector<u8> gunzip(const std::vector<u8>& member, u64* bytes_after_member) {
    z_stream stream{};
    // 15 is the largest window size, and adding 16 tells zlib to expect a gzip header and trailer.
    EXPECT_EQ(inflateInit2(&stream, 16 + 15), Z_OK);
    // The whole output has to fit, because inflate is called once. With a kernel above 1 MiB it
    // would stop short of Z_STREAM_END and fail the check.
    std::vector<u8> out(1 << 20);
    stream.next_in = const_cast<Bytef*>(member.data());
    stream.avail_in = static_cast<uInt>(member.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    *bytes_after_member = stream.avail_in;
    inflateEnd(&stream);
    return out;
}

TEST(GzipMember, HasTheFixedHeaderAndInflatesToTheKernel) {
    const std::vector<u8> kernel = synthetic::sample_kernel();
    const std::vector<u8> member = make_gzip_member(kernel);
    const std::vector<u8> header(member.begin(), member.begin() + 10);
    // The flags and the time are zero, so neither a file name nor a build time gets into the
    // member.
    EXPECT_EQ(header, (std::vector<u8>{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3}));
    // Starts at a wrong value, so the check for 0 passes only if gunzip sets it.
    u64 after = 1;
    EXPECT_EQ(gunzip(member, &after), kernel);
    EXPECT_EQ(after, 0u);
    EXPECT_EQ(read_le<u32>(member, member.size() - 8), crc32(0, kernel.data(), static_cast<uInt>(kernel.size())));
    EXPECT_EQ(read_le<u32>(member, member.size() - 4), kernel.size());
    EXPECT_LT(member.size(), kernel.size());
}

TEST(GzipMember, IsReproducible) {
    const std::vector<u8> kernel = synthetic::sample_kernel();
    EXPECT_EQ(make_gzip_member(kernel), make_gzip_member(kernel));
}

TEST(GzipMember, ReadsBackItsOwnMemberAndAnEmptyOne) {
    const std::vector<u8> kernel = synthetic::sample_kernel();
    const std::vector<u8> member = make_gzip_member(kernel);
    const inflated_member back = inflate_gzip_member(member);
    EXPECT_EQ(back.data, kernel);
    EXPECT_EQ(back.deflate_offset, 10u);
    // The header, the deflate stream and the 8-byte trailer together account for the whole member.
    EXPECT_EQ(back.deflate_offset + back.deflate_bytes + 8, member.size());
    EXPECT_TRUE(inflate_gzip_member(make_gzip_member({})).data.empty());
}

TEST(GzipMember, SkipsAFileNameAsTheExtractorDoes) {
    const std::vector<u8> kernel = synthetic::sample_kernel();
    std::vector<u8> member = make_gzip_member(kernel);
    // This flag announces a NUL-terminated name after the 10 fixed bytes. sizeof name counts the
    // NUL, so the stream moves to 10 + 11 = 21. The trailer covers only the inflated data and
    // stays valid.
    member[3] = 0x08;
    const char name[] = "kernel.elf";
    member.insert(member.begin() + 10, name, name + sizeof name);
    EXPECT_EQ(gzip_deflate_offset(member), 10 + sizeof name);
    EXPECT_EQ(inflate_gzip_member(member).data, kernel);
}

// Catches only build_error; an exception of another type fails the test by itself.
void expect_refusal(const std::vector<u8>& member, const std::string& expected) {
    try {
        inflate_gzip_member(member);
        ADD_FAILURE() << "accepted a member that should be refused with \"" << expected << "\"";
    } catch (const build_error& e) {
        EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
}

TEST(GzipMember, RefusesWhatTheExtractorWouldMisread) {
    const std::vector<u8> good = make_gzip_member(synthetic::sample_kernel());
    // Changes a fresh copy, so no case carries over the damage of the one before.
    auto changed = [&](auto change) {
        std::vector<u8> m = good;
        change(m);
        return m;
    };
    expect_refusal(changed([](auto& m) { m[1] = 0x8c; }), "not a gzip member");
    expect_refusal(changed([](auto& m) { m[2] = 7; }), "not deflate");
    // Single flag bits other than 0x08, the one for a file name.
    for (u8 flag : {0x01, 0x02, 0x04, 0x10, 0x20}) {
        expect_refusal(changed([&](auto& m) { m[3] = flag; }), "use fields other than a file name");
    }
    expect_refusal(changed([&](auto& m) { m.insert(m.end(), good.begin(), good.end()); }), "bytes after its deflate stream");
    // Takes away the 8-byte trailer and the last 12 bytes before it.
    expect_refusal(changed([](auto& m) { m.erase(m.end() - 20, m.end()); }), "damaged or cut short");
    // The first byte of the stored CRC-32; the next case changes the last byte of the stored
    // length.
    expect_refusal(changed([](auto& m) { m[m.size() - 8] ^= 1; }), "CRC-32 or ISIZE does not match");
    expect_refusal(changed([](auto& m) { m[m.size() - 1] ^= 1; }), "CRC-32 or ISIZE does not match");
    // One byte short of the fixed header.
    expect_refusal(changed([](auto& m) { m.resize(9); }), "not a gzip member");
    expect_refusal(changed([](auto& m) {
                       // Announces a name. The case relies on there being no zero byte from offset
                       // 10 to the cut at 40.
                       m[3] = 0x08;
                       m.resize(40, 'x');
                   }),
                   "file name is not terminated");
}

}  // namespace
