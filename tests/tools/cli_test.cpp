// korvu-mkimage as the build runs it: both subcommands, what they print, refusals that leave no output.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "tests/support/shell_files.h"
#include "tests/tools/synthetic_inputs.h"
#include "tools/mkimage/gzip_member.h"

#ifndef KORVU_MKIMAGE
#error "KORVU_MKIMAGE names the korvu-mkimage executable"
#endif

namespace {

namespace fs = std::filesystem;
using shell_files::quoted;
using shell_files::spill;

struct run_result {
    int status;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Cli : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        std::string name = (fs::temp_directory_path() / "korvu-mkimage-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir = name;
    }
    void TearDown() override { fs::remove_all(dir); }

    run_result run(const std::vector<std::string>& args) {
        std::string command = quoted(KORVU_MKIMAGE);
        for (const std::string& a : args) command += " " + quoted(a);
        command += " >" + quoted((dir / "stdout").string()) + " 2>" + quoted((dir / "stderr").string());
        const int status = std::system(command.c_str());
        run_result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir / "stdout"), slurp(dir / "stderr")};
        fs::remove(dir / "stdout");
        fs::remove(dir / "stderr");
        return r;
    }

    // Every file in the directory: a refusal must leave no output and no temporary file behind.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Writes kernel, payload and synthetic part; returns the arguments of the image subcommand.
    std::vector<std::string> image_inputs(const std::vector<u8>& kernel, const std::string& output,
                                          const synthetic::part_options& options = {}) {
        spill(dir / "kernel.elf", kernel);
        const std::vector<u8> payload = mkimage::make_gzip_member(kernel);
        spill(dir / "payload.gz", payload);
        spill(dir / "part.elf", synthetic::make_part(payload, options).elf);
        return {"image",     "--part",    (dir / "part.elf").string(), "--kernel", (dir / "kernel.elf").string(),
                "--payload", (dir / "payload.gz").string(), "--version", "Korvu cli test", "--output",
                (dir / output).string()};
    }
};

TEST_F(Cli, PayloadRefusesABadKernelAndWritesNothing) {
    test_elf::elf_description s = synthetic::sample_kernel_description();
    s.program_headers[1].p_paddr = 0xf00000;
    spill(dir / "bad.elf", test_elf::build(s));
    const run_result r = run({"payload", "--kernel", (dir / "bad.elf").string(), "--output", (dir / "out.gz").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("segment 1 (p_paddr 0xf00000): p_paddr is below kernel_link_base"), std::string::npos) << r.err;
    EXPECT_EQ(files(), std::vector<std::string>{"bad.elf"});
}

TEST_F(Cli, PayloadWritesTheMember) {
    const std::vector<u8> kernel = synthetic::sample_kernel();
    spill(dir / "kernel.elf", kernel);
    const run_result r = run({"payload", "--kernel", (dir / "kernel.elf").string(), "--output", (dir / "out.gz").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<u8> member = mkimage::make_gzip_member(kernel);
    EXPECT_EQ(slurp(dir / "out.gz"), std::string(member.begin(), member.end()));
    EXPECT_EQ(fs::status(dir / "out.gz").permissions() & fs::perms::owner_read, fs::perms::owner_read);
}

TEST_F(Cli, ImagePrintsDistanceAndMemoryNeededAndIsReproducible) {
    std::vector<std::string> args = image_inputs(synthetic::sample_kernel(), "a.img");
    const run_result first = run(args);
    ASSERT_EQ(first.status, 0) << first.err;
    args.back() = (dir / "b.img").string();
    const run_result second = run(args);
    ASSERT_EQ(second.status, 0) << second.err;
    const std::string a = slurp(dir / "a.img");
    EXPECT_EQ(a, slurp(dir / "b.img"));

    std::smatch m;
    const std::regex distance("image_move_distance (0x[0-9a-f]+) \\(smallest in-place margin (-?[0-9]+) bytes, code margin (-?[0-9]+) bytes\\)");
    ASSERT_TRUE(std::regex_search(first.out, m, distance)) << first.out;
    EXPECT_GE(std::stoll(m[2]), 0);
    EXPECT_GE(std::stoll(m[3]), 0);
    const u64 printed = std::stoull(m[1], nullptr, 16);
    const synthetic::part p = synthetic::make_part(mkimage::make_gzip_member(synthetic::sample_kernel()));
    u64 patched;
    std::memcpy(&patched, a.data() + 0x3800 + p.move_distance_slot, 8);
    EXPECT_EQ(patched, printed);
    const std::regex memory("memory_needed (0x[0-9a-f]+)");
    ASSERT_TRUE(std::regex_search(first.out, m, memory)) << first.out;
    u32 header_memory_needed;
    std::memcpy(&header_memory_needed, a.data() + 0x260, 4);
    EXPECT_EQ(header_memory_needed, std::stoull(m[1], nullptr, 16));
}

TEST_F(Cli, ImageRefusalsWriteNothing) {
    synthetic::part_options without_crc;
    without_crc.omitted = {"image_crc"};
    const run_result missing = run(image_inputs(synthetic::sample_kernel(), "x.img", without_crc));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("the symbol image_crc is missing"), std::string::npos) << missing.err;

    std::vector<std::string> args = image_inputs(synthetic::sample_kernel(), "x.img");
    test_elf::elf_description other = synthetic::sample_kernel_description();
    other.body[0x1200] ^= 0x55;
    spill(dir / "payload.gz", mkimage::make_gzip_member(test_elf::build(other)));
    const run_result differs = run(args);
    EXPECT_EQ(differs.status, 1);
    EXPECT_NE(differs.err.find("differs from"), std::string::npos) << differs.err;
    EXPECT_EQ(files(), (std::vector<std::string>{"kernel.elf", "part.elf", "payload.gz"}));
}

TEST_F(Cli, UsageErrors) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"pack"}, {"payload", "--kernel", "k"}, {"payload", "--kernel", "k", "--output"},
             {"payload", "--kernel", "k", "--kernel", "k", "--output", "o"}, {"image", "--part", "p", "--bogus", "x"}}) {
        const run_result r = run(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
        EXPECT_NE(r.err.find("usage: korvu-mkimage"), std::string::npos);
    }
    const run_result absent = run({"payload", "--kernel", (dir / "none.elf").string(), "--output", (dir / "o").string()});
    EXPECT_EQ(absent.status, 1);
    EXPECT_NE(absent.err.find("none.elf: cannot open"), std::string::npos) << absent.err;
}

}  // namespace
