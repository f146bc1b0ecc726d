// Host helpers of the tests that run programs: shell quoting of arguments and writing input files.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/types.h"

namespace shell_files {

// s as one single-quoted shell word.
inline std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Writes bytes to the file p, replacing what it held.
inline void spill(const std::filesystem::path& p, const std::vector<u8>& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace shell_files
