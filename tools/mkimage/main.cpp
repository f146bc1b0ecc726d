// korvu-mkimage: compresses the kernel into the payload and lays out the boot image file.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tools/mkimage/gzip_member.h"
#include "tools/mkimage/image_file.h"
#include "tools/mkimage/kernel_layout.h"

namespace {

using namespace mkimage;

// Maps a command line to one of two builds. main picks the subcommand, parse_options collects its
// arguments in a map, and replacing_output wraps the build so that a failure also clears the
// result of an earlier run. The image build reads back a payload file, so the payload build has to
// run before it. Errors travel upwards as exceptions, and main turns them into messages and exit
// codes.
constexpr const char usage[] =
    "usage: korvu-mkimage payload --kernel KERNEL.elf --output PAYLOAD.gz\n"
    "       korvu-mkimage image --setup SETUP.elf --part PART.elf --kernel KERNEL.elf --payload PAYLOAD.gz\n"
    "                           --version TEXT --output IMAGE\n";

// A type of its own lets main answer a bad command line with the usage text. It derives from
// std::runtime_error, so its handler has to stand before the one for std::exception.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Options of one subcommand: each of the names exactly once, as "--name value".
std::map<std::string, std::string> parse_options(int argc, char** argv, const std::vector<std::string>& names) {
    std::map<std::string, std::string> options;
    // argv[0] is the program and argv[1] the subcommand, so the pairs start at 2. Values are not
    // inspected: in "--kernel --output x", "--output" becomes the kernel's path and x is then
    // refused as an unknown option.
    for (int i = 2; i < argc; i += 2) {
        std::string arg = argv[i];
        bool known = false;
        for (const std::string& name : names) known = known || arg == "--" + name;
        if (!known) throw usage_error("unknown option " + arg);
        if (i + 1 >= argc) throw usage_error(arg + " needs a value");
        // emplace leaves an existing entry alone and returns false in second, which is how a
        // repeated option is noticed. The key is stored without its two dashes.
        if (!options.emplace(arg.substr(2), argv[i + 1]).second) throw usage_error(arg + " given twice");
    }
    // The loop above lets only known names in, so after this one the map holds exactly the wanted
    // keys, and operator[] in the callers finds an entry instead of inserting an empty one.
    for (const std::string& name : names) {
        if (!options.count(name)) throw usage_error("--" + name + " is missing");
    }
    return options;
}

// Runs build, which writes output; when it fails, an earlier output is removed as well, so that nothing
// that no longer matches the inputs is left behind for a later step to pick up.
template <typename Build>
int replacing_output(const std::string& output, const std::vector<named_input>& inputs, Build build) {
    // Stays outside the try block: if this throws, the removal below does not run on the path in
    // question.
    check_output_path(output, inputs);
    try {
        return build();
    } catch (const std::exception&) {
        if (remove_stale_output(output)) {
            std::fprintf(stderr, "korvu-mkimage: removed the earlier %s, which does not match these inputs\n",
                         output.c_str());
        }
        // Rethrows the same exception object, so its type still decides which handler in main
        // takes it.
        throw;
    }
}

int make_payload(int argc, char** argv) {
    auto options = parse_options(argc, argv, {"kernel", "output"});
    const std::string& output = options["output"];
    return replacing_output(output, {{"kernel", options["kernel"]}}, [&] {
        const elf_file kernel = parse_elf64(options["kernel"], read_file(options["kernel"]));
        // The returned extent is not needed here; the call is made for its exception, before any
        // work goes into compressing.
        check_kernel(kernel);
        const byte_vector member = make_gzip_member(kernel.bytes);
        write_file_atomically(output, member);
        std::printf("%s: %zu bytes, the kernel's %zu bytes in one gzip member\n", output.c_str(), member.size(),
                    kernel.bytes.size());
        return 0;
    });
}

int make_image(int argc, char** argv) {
    auto options = parse_options(argc, argv, {"setup", "part", "kernel", "payload", "version", "output"});
    const std::string& output = options["output"];
    // Names the files the output path is checked against. The version is text, not a file, and so
    // is not listed.
    const std::vector<named_input> inputs = {{"setup", options["setup"]}, {"part", options["part"]},
                                             {"kernel", options["kernel"]}, {"payload", options["payload"]}};
    return replacing_output(output, inputs, [&] {
        const elf_file kernel = parse_elf64(options["kernel"], read_file(options["kernel"]));
        const elf_file part = parse_elf64(options["part"], read_file(options["part"]));
        const byte_vector payload = read_file(options["payload"]);
        const elf_file setup_elf = parse_elf32_i386(options["setup"], read_file(options["setup"]));
        const setup_area setup = load_setup(setup_elf, options["version"]);
        const built_image image = build_image({kernel, part, options["payload"], payload, setup});
        // The image is complete in memory by now, so a failure in any step above happens before
        // the new file is written.
        write_file_atomically(output, image.file);

        const image_report& r = image.report;
        std::printf("%s: %zu bytes; payload at part offset %s, %llu bytes\n", output.c_str(), image.file.size(),
                    hex(r.payload_start).c_str(), static_cast<unsigned long long>(r.payload_bytes));
        // The signature takes 4 bytes, so the used area ends 4 past its offset. Both byte counts
        // start at setup_area_offset.
        std::printf("setup: %u of the setup sectors' %u bytes used (to setup_end_signature), zeroed data to %s\n",
                    static_cast<unsigned>(setup.end_signature_offset + 4 - setup_area_offset),
                    static_cast<unsigned>(protected_part_file_offset - setup_area_offset), hex(setup.heap_end).c_str());
        std::printf("image_move_distance %s (smallest in-place margin %lld bytes, code margin %lld bytes)\n",
                    hex(r.distance.distance).c_str(), static_cast<long long>(r.distance.in_place_margin),
                    static_cast<long long>(r.distance.code_margin));
        std::printf("memory_needed %s (kernel memory image %s, moved part with its page tables %s)\n",
                    hex(r.memory_needed).c_str(), hex(r.kernel.memory_end).c_str(), hex(r.page_tables_end).c_str());
        return 0;
    });
}

}  // namespace

// Exit code 0 means success, 2 a bad command line and 1 any other std::exception.
int main(int argc, char** argv) {
    try {
        if (argc < 2) throw usage_error("no subcommand");
        std::string command = argv[1];
        if (command == "payload") return make_payload(argc, argv);
        if (command == "image") return make_image(argc, argv);
        throw usage_error("unknown subcommand " + command);
    } catch (const usage_error& e) {
        std::fprintf(stderr, "korvu-mkimage: %s\n%s", e.what(), usage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvu-mkimage: error: %s\n", e.what());
        return 1;
    }
}
