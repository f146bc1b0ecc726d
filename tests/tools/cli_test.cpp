// korvu-mkimage as the build runs it: both subcommands, what they print, refusals that write nothing and
// leave every existing file alone, inputs it does not read, outputs it must not replace, its help, and
// kernels that the stock linker makes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "tests/support/shell_files.h"
#include "tests/tools/synthetic_inputs.h"
#include "tools/mkimage/gzip_member.h"

#if !defined(KORVU_MKIMAGE) || !defined(KORVU_CC) || !defined(KORVU_LD) || !defined(KORVU_OWN_KERNEL_DIR)
#error "KORVU_MKIMAGE, KORVU_CC, KORVU_LD and KORVU_OWN_KERNEL_DIR name the builder, the compiler driver, the linker and tests/tools/own_kernel"
#endif

namespace {

namespace fs = std::filesystem;
using shell_files::quoted;
using shell_files::spill;

// Starts the builder as a child process through a shell, in a temporary directory made for each
// test, and judges it by exit status, captured output and the files it leaves. The run helpers
// quote the arguments, send both streams to files in that directory, read them back and delete
// them, so a later directory listing shows what the test and the builder left. Most tests write a
// matching set of inputs, spoil one input or argument, and run again. Exit status 0 stands for
// success, 1 for a refused input or output and 2 for a malformed command line.
struct run_result {
    int status;
    std::string out;
    std::string err;
};

// Reads p as raw bytes. A file that cannot be opened yields an empty string rather than an error,
// so a missing output shows up as a mismatch against the non-empty bytes a test expects.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// GoogleTest constructs a new fixture object for each test, so the tests share no files and can
// run in any order.
class Cli : public ::testing::Test {
protected:
    // Empty until SetUp has created the directory; the paths in the tests are built from it.
    fs::path dir;

    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the name has to be a writable
        // string, and dir can be taken from it only after the call.
        std::string name = (fs::temp_directory_path() / "korvu-mkimage-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir = name;
    }
    // Also clears the subdirectories, pipes and links that some tests create. remove_all deletes a
    // symbolic link itself and does not follow it.
    void TearDown() override { fs::remove_all(dir); }

    // time_limit: seconds after which the run is stopped (status 124), for inputs that could keep a
    // faulty builder reading for good; 0: none.
    run_result run(const std::vector<std::string>& args, int time_limit = 0) {
        return run_program(KORVU_MKIMAGE, args, time_limit);
    }

    run_result run_program(const std::string& program, const std::vector<std::string>& args, int time_limit = 0) {
        // The timeout prefix stays outside the quotes because the shell must see it as separate
        // words. With a limit of 60 and the argument payload, the command reads: timeout 60
        // 'builder' 'payload' >'dir/stdout' 2>'dir/stderr'.
        std::string command = (time_limit > 0 ? "timeout " + std::to_string(time_limit) + " " : "") + quoted(program);
        for (const std::string& a : args) command += " " + quoted(a);
        // The redirections go in unquoted so that the shell acts on them; only their paths are
        // quoted. The shell opens both files before the program starts, so they exist even when
        // nothing is printed.
        command += " >" + quoted((dir / "stdout").string()) + " 2>" + quoted((dir / "stderr").string());
        // system returns a wait status, not an exit code, so it has to be decoded. A program that
        // dies from a signal gives -1 or the shell's 128 plus the signal number, which matches
        // none of the statuses 0, 1 and 2 that the tests expect.
        const int status = std::system(command.c_str());
        // Both files must be read here, before they are deleted below.
        run_result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir / "stdout"), slurp(dir / "stderr")};
        // If the capture files stayed, the exact directory listings that the tests compare would
        // contain them.
        fs::remove(dir / "stdout");
        fs::remove(dir / "stderr");
        return r;
    }

    // Every file in the directory: a refusal must leave no output and no temporary file behind.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        // Takes every entry except . and .., so a leftover temporary file with a leading dot would
        // be listed too. Subdirectories appear by name and are not entered.
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        // The iteration order of a directory is unspecified. Sorting makes the result comparable,
        // and the expected lists in the tests have to be written in the same byte order.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Writes kernel, payload, synthetic part and setup; returns the arguments of the image subcommand.
    std::vector<std::string> image_inputs(const std::vector<u8>& kernel, const std::string& output,
                                          const synthetic::part_options& options = {}) {
        // The four files depend on each other: the payload is the compressed kernel, and the part
        // embeds that same payload. A test that wants one mismatch calls this first and then
        // overwrites a single file; calling it again restores a consistent set.
        spill(dir / "kernel.elf", kernel);
        const std::vector<u8> payload = mkimage::make_gzip_member(kernel);
        spill(dir / "payload.gz", payload);
        spill(dir / "part.elf", synthetic::make_part(payload, options).elf);
        spill(dir / "setup.elf", synthetic::make_setup().elf);
        // Tests rely on the positions in this list. The output path is last, so args.back() can
        // replace it, and the payload path has index 8, right after its option at index 7.
        return {"image",     "--setup",   (dir / "setup.elf").string(), "--part", (dir / "part.elf").string(),
                "--kernel",  (dir / "kernel.elf").string(), "--payload", (dir / "payload.gz").string(),
                "--version", "Korvu cli test", "--output", (dir / output).string()};
    }
};

TEST_F(Cli, PayloadRefusesABadKernelAndWritesNothing) {
    test_elf::elf_description s = synthetic::sample_kernel_description();
    // 0xf00000 is 15 MiB, 1 MiB below the 16 MiB at which the kernel is linked.
    s.program_headers[1].p_paddr = 0xf00000;
    spill(dir / "bad.elf", test_elf::build(s));
    const run_result r = run({"payload", "--kernel", (dir / "bad.elf").string(), "--output", (dir / "out.gz").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("segment 1 (p_paddr 0xf00000): p_paddr is below kernel_link_base"), std::string::npos) << r.err;
    // The input is the sole entry, which rules out both a partial out.gz and a temporary file
    // under another name.
    EXPECT_EQ(files(), std::vector<std::string>{"bad.elf"});
}

TEST_F(Cli, PayloadWritesTheMember) {
    const std::vector<u8> kernel = synthetic::sample_kernel();
    spill(dir / "kernel.elf", kernel);
    const run_result r = run({"payload", "--kernel", (dir / "kernel.elf").string(), "--output", (dir / "out.gz").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Compresses the same kernel inside the test process. The comparison holds because equal input
    // gives equal compressed bytes, so the member must carry nothing that changes between runs,
    // such as a time.
    const std::vector<u8> member = mkimage::make_gzip_member(kernel);
    EXPECT_EQ(slurp(dir / "out.gz"), std::string(member.begin(), member.end()));
    // Checks just the owner's read bit; the other permission bits are left open.
    EXPECT_EQ(fs::status(dir / "out.gz").permissions() & fs::perms::owner_read, fs::perms::owner_read);
}

TEST_F(Cli, ImagePrintsDistanceAndMemoryNeededAndIsReproducible) {
    std::vector<std::string> args = image_inputs(synthetic::sample_kernel(), "a.img");
    const run_result first = run(args);
    ASSERT_EQ(first.status, 0) << first.err;
    // Changes the output path alone, so both runs read the very same input files and any
    // difference between the images comes from the builder.
    args.back() = (dir / "b.img").string();
    const run_result second = run(args);
    ASSERT_EQ(second.status, 0) << second.err;
    const std::string a = slurp(dir / "a.img");
    EXPECT_EQ(a, slurp(dir / "b.img"));

    // The matches point into first.out, which therefore has to stay alive and unchanged while m is
    // used. m is filled again for the second pattern, so the distance is converted to a number
    // before that.
    std::smatch m;
    // The margins are matched with an optional minus sign, so a negative margin is caught by the
    // comparisons below instead of appearing as a line that does not match.
    const std::regex distance("image_move_distance (0x[0-9a-f]+) \\(smallest in-place margin (-?[0-9]+) bytes, code margin (-?[0-9]+) bytes\\)");
    ASSERT_TRUE(std::regex_search(first.out, m, distance)) << first.out;
    EXPECT_GE(std::stoll(m[2]), 0);
    EXPECT_GE(std::stoll(m[3]), 0);
    const u64 printed = std::stoull(m[1], nullptr, 16);
    // Rebuilds the part in memory to learn where its slot lies. This agrees with part.elf because
    // the kernel and the default options are the same as in image_inputs.
    const synthetic::part p = synthetic::make_part(mkimage::make_gzip_member(synthetic::sample_kernel()));
    u64 patched;
    // The part begins at 0x3800 in the image and the slot offset counts from the start of the
    // part. The bytes are copied because the address need not be aligned for a u64; reading them
    // this way relies on a little-endian host.
    std::memcpy(&patched, a.data() + 0x3800 + p.move_distance_slot, 8);
    EXPECT_EQ(patched, printed);
    const std::regex memory("memory_needed (0x[0-9a-f]+)");
    ASSERT_TRUE(std::regex_search(first.out, m, memory)) << first.out;
    u32 header_memory_needed;
    // The header's 32-bit memory_needed field lies at 0x260 in the image; it must hold the same
    // number that the builder prints.
    std::memcpy(&header_memory_needed, a.data() + 0x260, 4);
    EXPECT_EQ(header_memory_needed, std::stoull(m[1], nullptr, 16));
    const synthetic::setup u = synthetic::make_setup();
    char setup_line[160];
    // The used size runs from the end of the first sector at 0x200 through the 4 bytes of the
    // signature, hence + 4 - 0x200. The total of 13824 is 27 sectors of 512 bytes.
    std::snprintf(setup_line, sizeof setup_line,
                  "setup: %u of the setup sectors' 13824 bytes used (to setup_end_signature), zeroed data to 0x%x\n",
                  static_cast<unsigned>(u.end_signature + 4 - 0x200), static_cast<unsigned>(u.data_end));
    EXPECT_NE(first.out.find(setup_line), std::string::npos) << first.out;
}

TEST_F(Cli, ImageRefusalsWriteNothing) {
    synthetic::part_options without_crc;
    without_crc.omitted = {"image_crc"};
    const run_result missing = run(image_inputs(synthetic::sample_kernel(), "x.img", without_crc));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("the symbol image_crc is missing"), std::string::npos) << missing.err;

    // Writes a complete part again, replacing the one without image_crc, so the next refusal can
    // come only from the payload.
    std::vector<std::string> args = image_inputs(synthetic::sample_kernel(), "x.img");
    test_elf::elf_description other = synthetic::sample_kernel_description();
    // Changes one byte of the kernel body before compressing. The result is still a valid gzip
    // member, but it no longer equals the payload embedded in part.elf.
    other.body[0x1200] ^= 0x55;
    spill(dir / "payload.gz", mkimage::make_gzip_member(test_elf::build(other)));
    const run_result differs = run(args);
    EXPECT_EQ(differs.status, 1);
    EXPECT_NE(differs.err.find("differs from"), std::string::npos) << differs.err;
    // Puts the matching payload back, so that the setup file is the one wrong input in the last
    // case.
    spill(dir / "payload.gz", mkimage::make_gzip_member(synthetic::sample_kernel()));
    spill(dir / "setup.elf", synthetic::make_part(mkimage::make_gzip_member(synthetic::sample_kernel())).elf);
    const run_result not_setup = run(args);
    EXPECT_EQ(not_setup.status, 1);
    EXPECT_NE(not_setup.err.find("setup.elf: a 64-bit ELF file (class 2), where a 32-bit ELF32 file is needed"),
              std::string::npos)
        << not_setup.err;
    // Covers all three runs at once: x.img is absent and no temporary file has been left.
    EXPECT_EQ(files(), (std::vector<std::string>{"kernel.elf", "part.elf", "payload.gz", "setup.elf"}));
}

// A refusal leaves every existing file as it was: the builder removes nothing it did not make, whatever
// --output names (the build's own rules remove a stale image before they run the builder).
TEST_F(Cli, RefusalsLeaveExistingFilesAlone) {
    const std::vector<u8> notes = {'n', 'o', 't', 'e', 's', '\n'};
    spill(dir / "notes.txt", notes);
    spill(dir / "notelf.elf", {'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't', '\n'});
    test_elf::elf_description bad = synthetic::sample_kernel_description();
    // Moves the entry point one byte on, which is why the expected message names 0x1000001.
    bad.entry += 1;
    spill(dir / "bad.elf", test_elf::build(bad));
    struct refused_case {
        std::string kernel;
        std::string expected;
    };
    // mistyped.elf is deliberately not created; it stands for a path that does not exist.
    const refused_case cases[] = {
        {"notelf.elf", "notelf.elf: not an ELF file"},
        {"mistyped.elf", "mistyped.elf: cannot open"},
        {"bad.elf", "e_entry 0x1000001 is not the first byte"},
    };
    for (const refused_case& c : cases) {
        const run_result r = run({"payload", "--kernel", (dir / c.kernel).string(), "--output", (dir / "notes.txt").string()});
        EXPECT_EQ(r.status, 1) << c.kernel;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.kernel << ": " << r.err;
        // The message must not claim that the output was removed, since notes.txt has to survive.
        EXPECT_EQ(r.err.find("removed"), std::string::npos) << c.kernel << ": " << r.err;
        EXPECT_EQ(slurp(dir / "notes.txt"), std::string(notes.begin(), notes.end())) << c.kernel;
    }

    std::vector<std::string> args = image_inputs(synthetic::sample_kernel(), "korvu.img");
    // A successful run first, so that there is a real image for the refused run to leave alone.
    ASSERT_EQ(run(args).status, 0);
    const std::string image = slurp(dir / "korvu.img");
    spill(dir / "kernel.elf", test_elf::build(bad));  // the payload no longer matches it either
    const run_result refused = run(args);
    EXPECT_EQ(refused.status, 1);
    // The changed kernel breaks a layout rule and also disagrees with the payload. The expected
    // text fixes which of the two is reported: the layout rule.
    EXPECT_NE(refused.err.find("the kernel breaks the extractor's layout rules"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("removed"), std::string::npos) << refused.err;
    // Compares with == inside EXPECT_TRUE so that a failure prints one line and not two whole
    // images.
    EXPECT_TRUE(slurp(dir / "korvu.img") == image) << "korvu.img was changed";
    EXPECT_EQ(files(), (std::vector<std::string>{"bad.elf", "kernel.elf", "korvu.img", "notelf.elf", "notes.txt",
                                                 "part.elf", "payload.gz", "setup.elf"}));
}

// Inputs that are no regular files, or too large for any image, are refused before a byte is read: a
// pipe without a writer, a device that never ends, a file over the limit.
TEST_F(Cli, ReadsRegularFilesOnlyAndNoneOverTheLimit) {
    // Opening a pipe for reading blocks until a writer appears, so a builder that opened it
    // without looking at its type first would hang here.
    ASSERT_EQ(mkfifo((dir / "pipe.elf").c_str(), 0600), 0);
    fs::create_directory(dir / "directory.elf");
    {
        // The inner block closes the stream, so the file exists with its one byte before it is
        // resized.
        std::ofstream(dir / "huge.elf").put('\x7f');
    }
    // 0xff000001 is 4278190081, one byte more than the limit of 0xff000000, so this is the
    // smallest size that must be refused.
    fs::resize_file(dir / "huge.elf", 0xff000001);  // sparse: takes no room
    struct input_case {
        std::string kernel;
        std::string expected;
    };
    const input_case cases[] = {
        {(dir / "pipe.elf").string(), "pipe.elf: is a pipe; the builder reads regular files only"},
        {"/dev/zero", "/dev/zero: is a device; the builder reads regular files only"},
        {(dir / "directory.elf").string(), "directory.elf: is a directory, not a file"},
        {(dir / "huge.elf").string(),
         "huge.elf: 4278190081 bytes, over the limit of 4278190080 bytes (0xff000000) for an input of the builder"},
    };
    for (const input_case& c : cases) {
        const run_result r = run({"payload", "--kernel", c.kernel, "--output", (dir / "out.gz").string()}, 60);
        // Status 124 comes from timeout. A fatal assertion ends the test at the first such run
        // instead of waiting 60 seconds for each further case.
        ASSERT_EQ(r.status, 1) << c.kernel << " (124: still reading after 60 s): " << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.kernel << ": " << r.err;
    }
    // The image step reads its inputs by the same rule.
    std::vector<std::string> args = image_inputs(synthetic::sample_kernel(), "x.img");
    args[8] = "/dev/zero";  // --payload
    // Guards the index used above: if the argument order in image_inputs changes, this fails
    // rather than letting the test replace some other argument.
    ASSERT_EQ(args[7], "--payload");
    const run_result image = run(args, 60);
    EXPECT_EQ(image.status, 1) << image.err;
    EXPECT_NE(image.err.find("/dev/zero: is a device"), std::string::npos) << image.err;
    EXPECT_FALSE(fs::exists(dir / "out.gz"));
    EXPECT_FALSE(fs::exists(dir / "x.img"));
}

// What the user did, said in one message each: a 32-bit ELF file, an empty file, a -pie link by the
// stock linker, and a segment at an address no image can reach, which the payload step refuses as the
// image step does.
TEST_F(Cli, NamesWhatTheKernelIs) {
    // The synthetic setup is a well-formed 32-bit ELF file, so its class is what the builder
    // objects to.
    spill(dir / "elf32.elf", synthetic::make_setup().elf);
    spill(dir / "empty.elf", {});
    const fs::path sources = KORVU_OWN_KERNEL_DIR;
    const run_result assembled = run_program(KORVU_CC, {"-c", (sources / "kernel.S").string(), "-o", (dir / "kernel.o").string()});
    ASSERT_EQ(assembled.status, 0) << assembled.err;
    // Gives the link an entry symbol and places the text at 16 MiB, so that the
    // position-independent type is what remains to be reported.
    const run_result linked = run_program(KORVU_LD, {"-pie", "-e", "kernel_entry", "-Ttext=0x1000000", "-o",
                                                     (dir / "pie.elf").string(), (dir / "kernel.o").string()});
    ASSERT_EQ(linked.status, 0) << linked.err;
    test_elf::elf_description far = synthetic::sample_kernel_description();
    // The segment ends at 0x8000000001000008 + 16 = 0x8000000001000018, the sum quoted in the
    // message. It is called segment 3 because it is appended after segments 0 to 2 of the sample.
    far.program_headers.push_back(test_elf::load_segment(0x3008, 0x8000000001000008, 16, 16));
    spill(dir / "far.elf", test_elf::build(far));
    struct message_case {
        std::string kernel;
        std::string message;  // the whole of stderr
    };
    // Rule violations are listed on indented lines under this heading. The tests compare the whole
    // of stderr, so each kernel must lead to exactly one such line.
    const std::string rules = "korvu-mkimage: error: the kernel breaks the extractor's layout rules:\n  ";
    const message_case cases[] = {
        {"elf32.elf", "korvu-mkimage: error: " + (dir / "elf32.elf").string() +
                          ": a 32-bit ELF file (class 1), where a 64-bit ELF64 file is needed\n"},
        {"empty.elf", "korvu-mkimage: error: " + (dir / "empty.elf").string() +
                          ": the file is empty (0 bytes), not an ELF file\n"},
        {"pie.elf", rules + (dir / "pie.elf").string() +
                        ": linked position-independent (e_type 3, ET_DYN, as -pie links it): link a plain executable "
                        "(ET_EXEC: ld without -pie, gcc -no-pie); compile it with -fPIE if its code is to run at any "
                        "output address\n"},
        {"far.elf", rules + (dir / "far.elf").string() +
                        ": segment 3 (p_paddr 0x8000000001000008): p_paddr + p_memsz (0x8000000001000018) lies above "
                        "4 GiB 0x100000000 (the kernel's memory image must end at or below 4 GiB)\n"},
    };
    for (const message_case& c : cases) {
        const run_result r = run({"payload", "--kernel", (dir / c.kernel).string(), "--output", (dir / "out.gz").string()});
        EXPECT_EQ(r.status, 1) << c.kernel;
        EXPECT_EQ(r.err, c.message) << c.kernel;
    }
    EXPECT_FALSE(fs::exists(dir / "out.gz"));
}

// Outputs that renaming a new file over them would destroy or turn into something else: each is
// refused before any input is read, and left as it was.
TEST_F(Cli, RefusesOutputsThatAreInputsOrNoRegularFiles) {
    std::vector<std::string> args = image_inputs(synthetic::sample_kernel(), "unused.img");
    const std::string kernel_bytes = slurp(dir / "kernel.elf");
    fs::create_directory(dir / "directory");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    // The target does not exist. Should the builder write through the link, elsewhere.img would
    // appear, and that is checked below.
    fs::create_symlink(dir / "elsewhere.img", dir / "link.img");
    // A second name for the same file. Comparing the path texts would not reveal that output and
    // payload are one file, so this case needs a comparison of file identity.
    fs::create_hard_link(dir / "payload.gz", dir / "payload-too.gz");
    struct output_case {
        std::string output;
        std::string expected;
    };
    const output_case cases[] = {
        {"kernel.elf", "is the same file as --kernel " + (dir / "kernel.elf").string()},
        {"part.elf", "is the same file as --part"},
        {"payload-too.gz", "is the same file as --payload"},
        {"directory", "is a directory"},
        {"pipe", "is a pipe"},
        {"link.img", "is a symbolic link"},
    };
    for (const output_case& c : cases) {
        // Every round replaces the output path, so unused.img is not written by any run.
        args.back() = (dir / c.output).string();
        const run_result r = run(args);
        EXPECT_EQ(r.status, 1) << c.output;
        EXPECT_NE(r.err.find("--output " + (dir / c.output).string() + " " + c.expected), std::string::npos)
            << c.output << ": " << r.err;
        EXPECT_EQ(r.err.find("removed"), std::string::npos) << c.output << ": " << r.err;
    }
    EXPECT_TRUE(slurp(dir / "kernel.elf") == kernel_bytes) << "kernel.elf was overwritten";
    // symlink_status examines the entry itself. For link.img this matters, since following the
    // dangling link would report a missing file.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "directory")));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "pipe")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.img")));
    EXPECT_FALSE(fs::exists(dir / "elsewhere.img"));
    // Replacing payload-too.gz by a rename would cut the link between the two names and lower the
    // count to 1.
    EXPECT_EQ(fs::hard_link_count(dir / "payload.gz"), 2u);

    // The payload step must apply the same rule to its own input.
    const run_result payload = run({"payload", "--kernel", (dir / "kernel.elf").string(), "--output", (dir / "kernel.elf").string()});
    EXPECT_EQ(payload.status, 1);
    EXPECT_NE(payload.err.find("is the same file as --kernel"), std::string::npos) << payload.err;
    EXPECT_TRUE(slurp(dir / "kernel.elf") == kernel_bytes) << "kernel.elf was overwritten";
}

// Kernels linked by ld from tests/tools/own_kernel: a segment of .bss alone, and a segment moved up to
// a 2 MiB boundary clear of its file bytes. The builder takes both, and memory_needed covers the .bss.
TEST_F(Cli, TakesKernelsThatTheStockLinkerMakes) {
    const fs::path sources = KORVU_OWN_KERNEL_DIR;
    const run_result assembled = run_program(KORVU_CC, {"-c", (sources / "kernel.S").string(), "-o", (dir / "kernel.o").string()});
    ASSERT_EQ(assembled.status, 0) << assembled.err;
    struct linked_case {
        const char* script;
        const char* memory_image_end;  // p_paddr + p_memsz - 16 MiB of the .bss segment
    };
    // In the second case the offset exceeds 0x200000, because the data segment has moved up to the
    // 2 MiB boundary and its .bss ends 0x5060 bytes beyond it.
    for (const linked_case c : {linked_case{"bss_segment.ld", "0x6000"}, linked_case{"aligned_data.ld", "0x205060"}}) {
        const fs::path elf = dir / "linked.elf";
        const run_result linked = run_program(KORVU_LD, {"-T", (sources / c.script).string(), "-o", elf.string(),
                                                         (dir / "kernel.o").string()});
        ASSERT_EQ(linked.status, 0) << c.script << ": " << linked.err;
        const run_result payload = run({"payload", "--kernel", elf.string(), "--output", (dir / "linked.gz").string()});
        EXPECT_EQ(payload.status, 0) << c.script << ": " << payload.err;

        std::ifstream in(elf, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::vector<u8> kernel((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Writes the kernel, payload and part anew for this linker script, so the image step does
        // not use linked.gz.
        const run_result image = run(image_inputs(kernel, "linked.img"));
        EXPECT_EQ(image.status, 0) << c.script << ": " << image.err;
        EXPECT_NE(image.out.find(std::string("(kernel memory image ") + c.memory_image_end), std::string::npos)
            << c.script << ": " << image.out;
    }
}

// --help and -h: the usage on standard output and exit status 0, for the builder and each subcommand,
// wherever an option may stand; nothing is read or written.
TEST_F(Cli, AnswersHelp) {
    struct help_case {
        std::vector<std::string> args;
        std::vector<std::string> expected;
    };
    // k.elf does not exist and --output is missing in the fourth case, yet the answer is the help
    // text: a request for help must win over the checks of options and files.
    const help_case cases[] = {
        {{"--help"}, {"usage: korvu-mkimage payload --kernel", "korvu-mkimage image --setup", "Exit status: 0"}},
        {{"-h"}, {"usage: korvu-mkimage payload --kernel", "Exit status: 0"}},
        {{"payload", "--help"}, {"usage: korvu-mkimage payload --kernel", "--output PAYLOAD.gz  the payload to write"}},
        {{"payload", "--kernel", "k.elf", "-h"}, {"--kernel KERNEL.elf  the kernel"}},
        {{"image", "-h"}, {"usage: korvu-mkimage image --setup", "--version TEXT", "--payload PAYLOAD.gz   the payload"}},
    };
    for (const help_case& c : cases) {
        const run_result r = run(c.args);
        EXPECT_EQ(r.status, 0) << c.args.back() << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.args.back();
        for (const std::string& e : c.expected) EXPECT_NE(r.out.find(e), std::string::npos) << c.args.back() << ":\n" << r.out;
    }
    // The help of one subcommand must not list the options of the other.
    EXPECT_EQ(run({"payload", "--help"}).out.find("--setup"), std::string::npos);
    EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(Cli, UsageErrors) {
    // In order: no subcommand, an unknown one, an unknown option in its place, a required option
    // left out, an option without its value, an option given twice, an unknown option after a
    // known one, and a surplus argument.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"pack"}, {"--bogus"}, {"payload", "--kernel", "k"}, {"payload", "--kernel", "k", "--output"},
             {"payload", "--kernel", "k", "--kernel", "k", "--output", "o"}, {"image", "--part", "p", "--bogus", "x"},
             {"payload", "--kernel", "k", "--output", "o", "extra"}}) {
        const run_result r = run(args);
        // args[0] does not exist in the empty case, so the failure text has to test for that
        // first.
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
        EXPECT_NE(r.err.find("usage: korvu-mkimage"), std::string::npos);
    }
    // The command line itself is well formed here, so a missing input file gives status 1 and not
    // the usage status 2.
    const run_result absent = run({"payload", "--kernel", (dir / "none.elf").string(), "--output", (dir / "o").string()});
    EXPECT_EQ(absent.status, 1);
    EXPECT_NE(absent.err.find("none.elf: cannot open"), std::string::npos) << absent.err;
}

}  // namespace
