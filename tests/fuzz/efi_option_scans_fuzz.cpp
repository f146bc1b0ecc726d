// Fuzz target: the two scans of the PE road's command line, against plain models written with strings:
// the names behind an option string (efi_next_option_name with efi_file_name_utf16, the grammar of
// "initrd=") and the "efi=" scan (efi_apply_efi_option). The command line's NUL is the last byte before a
// guard page, and so is the last unit of the 256-unit name buffer.
//
// Input: the option string's length (0 to 8; 0 and 1 choose "initrd="), its bytes, then the command line
// (up to its first NUL).
#include <cstddef>
#include <string>
#include <vector>

#include "efi/command_line.h"
#include "efi/option_files.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t most_bytes = 0x4000;

// The names as the firmware receives them: each occurrence of option from where the last name ended, a
// run of '\' and '/' skipped, the name up to a blank, LF or the end, its first 255 bytes with '/' as '\'
// and every byte widened with its sign.
std::vector<std::u16string> model_names(const std::string& line, const std::string& option) {
    std::vector<std::u16string> names;
    if (option.empty()) return names;
    for (size_t at = line.find(option); at != std::string::npos; at = line.find(option, at)) {
        at += option.size();
        while (at < line.size() && (line[at] == '/' || line[at] == '\\')) ++at;
        const size_t end = line.find_first_of(" \n", at);
        const std::string name = line.substr(at, (end == std::string::npos ? line.size() : end) - at);
        std::u16string units;
        for (char c : name.substr(0, 255)) units.push_back(c == '/' ? u'\\' : char16_t(u16(s32(static_cast<signed char>(c)))));
        names.push_back(units);
        at += name.size();
    }
    return names;
}

// "efi=": the values behind its first occurrence, split at every comma; one that begins with "nochunk".
bool model_nochunk(const std::string& line) {
    const size_t at = line.find("efi=");
    if (at == std::string::npos) return false;
    const std::string values = line.substr(at + 4);
    for (size_t start = 0;;) {
        const size_t comma = values.find(',', start);
        if (values.compare(start, 7, "nochunk") == 0) return true;
        if (comma == std::string::npos) return false;
        start = comma + 1;
    }
}

fuzz::guarded_region& line_region() {
    static fuzz::guarded_region region(most_bytes + 1);
    return region;
}

fuzz::guarded_region& name_region() {
    static fuzz::guarded_region region(2 * efi_file_name_units);
    return region;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz::input_reader in{data, size};
    const size_t option_length = in.byte() % 9;
    std::string option;
    for (size_t i = 0; i < option_length; ++i) option.push_back(char(in.byte()));
    option = option.c_str();
    if (option_length < 2) option = "initrd=";
    std::string line = in.rest();
    line = line.c_str();
    if (line.size() > most_bytes) line.resize(most_bytes);

    char* text = reinterpret_cast<char*>(line_region().tail(line.size() + 1));
    std::memcpy(text, line.c_str(), line.size() + 1);
    auto* buffer = reinterpret_cast<u16(*)[efi_file_name_units]>(name_region().tail(2 * efi_file_name_units));

    std::vector<std::u16string> names;
    efi_option_name name;
    for (const char* p = text; (p = efi_next_option_name(p, option.c_str(), &name)) != nullptr;) {
        FUZZ_CHECK(names.size() <= line.size(), "the walk does not end");
        FUZZ_CHECK(name.name >= text && name.name + name.length <= text + line.size(), "a name outside the line");
        efi_file_name_utf16(name, *buffer);
        names.emplace_back(reinterpret_cast<const char16_t*>(*buffer));
    }
    FUZZ_CHECK(names == model_names(line, option), std::to_string(names.size()) + " names of '" + option + "'");

    file_read_step = file_read_step_chunked;
    FUZZ_CHECK(efi_apply_efi_option(text) == efi_success, "the scan fails");
    FUZZ_CHECK((file_read_step == file_read_step_whole) == model_nochunk(line), "efi= read differently");
    FUZZ_CHECK(file_read_step == file_read_step_whole || file_read_step == file_read_step_chunked, "another step");
    return 0;
}
