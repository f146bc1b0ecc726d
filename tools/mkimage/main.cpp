// korvu-mkimage: compresses the kernel into the payload and lays out the boot image file.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/mkimage/gzip_member.h"
#include "tools/mkimage/image_file.h"
#include "tools/mkimage/kernel_layout.h"

namespace {

using namespace mkimage;

constexpr const char usage[] =
    "usage: korvu-mkimage payload --kernel KERNEL.elf --output PAYLOAD.gz\n"
    "       korvu-mkimage image --setup SETUP.elf --part PART.elf --kernel KERNEL.elf --payload PAYLOAD.gz\n"
    "                           --version TEXT --output IMAGE\n"
    "       korvu-mkimage [payload | image] --help\n";

constexpr const char overview[] =
    "\n"
    "Builds the Korvu boot image in two steps, as the build runs them:\n"
    "  payload  checks the kernel against the extractor's layout rules and compresses it into one gzip\n"
    "           member, the payload;\n"
    "  image    checks the kernel and the payload again, reads the links of the real-mode setup and the\n"
    "           protected-mode part, and lays out the image file.\n"
    "Each subcommand answers --help (or -h) with its options. Outputs are written under a temporary name\n"
    "and renamed into place; a refusal writes nothing and leaves every existing file as it was.\n"
    "\n"
    "Exit status: 0 when the output was written; 1 when an input or the output is refused (the message\n"
    "names the file and the rule it breaks); 2 for a usage error, after this usage.\n";

constexpr const char payload_help[] =
    "usage: korvu-mkimage payload --kernel KERNEL.elf --output PAYLOAD.gz\n"
    "\n"
    "Checks the kernel as the image step will and compresses it into one gzip member.\n"
    "  --kernel KERNEL.elf  the kernel: an ELF64 x86-64 executable whose load segments the extractor can\n"
    "                       lay out (the message of a refusal names the segment and the rule)\n"
    "  --output PAYLOAD.gz  the payload to write: a new name or a regular file, which is replaced\n"
    "Prints one line: the payload's size and the kernel's. Exit status 0, 1 (refused) or 2 (usage).\n";

constexpr const char image_help[] =
    "usage: korvu-mkimage image --setup SETUP.elf --part PART.elf --kernel KERNEL.elf --payload PAYLOAD.gz\n"
    "                           --version TEXT --output IMAGE\n"
    "\n"
    "Lays out the boot image file around the linked setup and protected-mode part.\n"
    "  --setup SETUP.elf      the real-mode setup's ELF32 i386 link\n"
    "  --part PART.elf        the protected-mode part's ELF64 link, carrying the payload in .payload\n"
    "  --kernel KERNEL.elf    the kernel the payload was made from, checked as the payload step checks it\n"
    "  --payload PAYLOAD.gz   the payload: byte for byte the part's .payload, inflating to the kernel\n"
    "  --version TEXT         the version text stored in the setup for loaders to show (at most 255 bytes)\n"
    "  --output IMAGE         the image to write: a new name or a regular file, which is replaced\n"
    "Prints four lines: the file and payload sizes, the setup's use of its sectors, image_move_distance and\n"
    "memory_needed. Exit status 0, 1 (refused) or 2 (usage).\n";

// A type of its own lets main answer a bad command line with the usage text. It derives from
// std::runtime_error, so its handler has to stand before the one for std::exception.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// --help or -h where an option or a subcommand stands.
bool asks_for_help(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// Options of one subcommand: each of the names exactly once, as "--name value". Empty when --help or -h
// stands where an option would.
std::optional<std::map<std::string, std::string>> parse_options(int argc, char** argv,
                                                                const std::vector<std::string>& names) {
    std::map<std::string, std::string> options;
    for (int i = 2; i < argc; i += 2) {
        std::string arg = argv[i];
        if (asks_for_help(arg)) return std::nullopt;
        bool known = false;
        for (const std::string& name : names) known = known || arg == "--" + name;
        if (!known) throw usage_error("unknown option " + arg);
        if (i + 1 >= argc) throw usage_error(arg + " needs a value");
        if (!options.emplace(arg.substr(2), argv[i + 1]).second) throw usage_error(arg + " given twice");
    }
    for (const std::string& name : names) {
        if (!options.count(name)) throw usage_error("--" + name + " is missing");
    }
    return options;
}

int print_help(const char* text) {
    std::fputs(text, stdout);
    return 0;
}

int make_payload(int argc, char** argv) {
    auto parsed = parse_options(argc, argv, {"kernel", "output"});
    if (!parsed) return print_help(payload_help);
    auto& options = *parsed;
    const std::string& output = options["output"];
    check_output_path(output, {{"kernel", options["kernel"]}});
    const elf_file kernel = parse_elf64(options["kernel"], read_file(options["kernel"]));
    check_kernel(kernel);
    const byte_vector member = make_gzip_member(kernel.bytes);
    write_file_atomically(output, member);
    std::printf("%s: %zu bytes, the kernel's %zu bytes in one gzip member\n", output.c_str(), member.size(),
                kernel.bytes.size());
    return 0;
}

int make_image(int argc, char** argv) {
    auto parsed = parse_options(argc, argv, {"setup", "part", "kernel", "payload", "version", "output"});
    if (!parsed) return print_help(image_help);
    auto& options = *parsed;
    const std::string& output = options["output"];
    check_output_path(output, {{"setup", options["setup"]}, {"part", options["part"]},
                               {"kernel", options["kernel"]}, {"payload", options["payload"]}});
    const elf_file kernel = parse_elf64(options["kernel"], read_file(options["kernel"]));
    const elf_file part = parse_elf64(options["part"], read_file(options["part"]));
    const byte_vector payload = read_file(options["payload"]);
    const elf_file setup_elf = parse_elf32_i386(options["setup"], read_file(options["setup"]));
    const setup_area setup = load_setup(setup_elf, options["version"]);
    const built_image image = build_image({kernel, part, options["payload"], payload, setup});
    write_file_atomically(output, image.file);

    const image_report& r = image.report;
    std::printf("%s: %zu bytes; payload at part offset %s, %llu bytes\n", output.c_str(), image.file.size(),
                hex(r.payload_start).c_str(), static_cast<unsigned long long>(r.payload_bytes));
    std::printf("setup: %u of the setup sectors' %u bytes used (to setup_end_signature), zeroed data to %s\n",
                static_cast<unsigned>(setup.end_signature_offset + 4 - setup_area_offset),
                static_cast<unsigned>(protected_part_file_offset - setup_area_offset), hex(setup.heap_end).c_str());
    std::printf("image_move_distance %s (smallest in-place margin %lld bytes, code margin %lld bytes)\n",
                hex(r.distance.distance).c_str(), static_cast<long long>(r.distance.in_place_margin),
                static_cast<long long>(r.distance.code_margin));
    std::printf("memory_needed %s (kernel memory image %s, moved part with its page tables %s)\n",
                hex(r.memory_needed).c_str(), hex(r.kernel.memory_end).c_str(), hex(r.page_tables_end).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 2) throw usage_error("no subcommand");
        std::string command = argv[1];
        if (asks_for_help(command)) return print_help((std::string(usage) + overview).c_str());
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
