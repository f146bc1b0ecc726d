// Byte buffers, little-endian field access, files and the builder's error type.
#pragma once

#include <bit>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/types.h"

namespace mkimage {

static_assert(std::endian::native == std::endian::little, "records are copied as little-endian memory");

using byte_vector = std::vector<u8>;
using byte_view = std::span<const u8>;

// Every refusal of the builder: the message says which input breaks which rule.
struct build_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads a little-endian value of type T at offset; the range must lie inside bytes.
template <typename T>
T read_le(byte_view bytes, u64 offset) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        throw build_error("read of " + std::to_string(sizeof(T)) + " bytes at " + std::to_string(offset) +
                          " beyond the end of " + std::to_string(bytes.size()) + " bytes");
    }
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

template <typename T>
void write_le(std::span<u8> bytes, u64 offset, T value) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        throw build_error("write of " + std::to_string(sizeof(T)) + " bytes at " + std::to_string(offset) +
                          " beyond the end of " + std::to_string(bytes.size()) + " bytes");
    }
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// Copies a whole packed record into bytes at offset.
template <typename T>
void write_record(std::span<u8> bytes, u64 offset, const T& record) {
    write_le<T>(bytes, offset, record);
}

constexpr u64 align_up(u64 value, u64 alignment) { return (value + alignment - 1) / alignment * alignment; }

// "0x1b2f000".
std::string hex(u64 value);

// The largest input the builder reads: 4 GiB - 16 MiB. The kernel's file is inflated from the output
// address, which is at least kernel_link_base, and memory_needed must stay within 4 GiB of address 0, so
// no larger kernel fits an image; no other input comes near it.
constexpr u64 input_size_limit = 0xff000000;

// Reads a whole regular file of at most limit bytes (a symbolic link to one is followed). Throws
// build_error naming the file when it cannot be opened or read, is a directory, a device, a pipe or a
// socket, or is larger than the limit, which the message states.
byte_vector read_file(const std::string& path, u64 limit = input_size_limit);

// Writes the file under a temporary name in the same directory and renames it into place, so a
// failed build never leaves a partial or stale-looking output behind.
void write_file_atomically(const std::string& path, byte_view data);

// An input file as the command line names it: the option ("kernel") and the path.
struct named_input {
    std::string option;
    std::string path;
};

// Checks that the output may be replaced by a new file: it does not exist yet, or it is a regular file
// (not a symbolic link, directory, device, pipe or socket) that is none of the inputs. Throws
// build_error naming the output and the reason otherwise.
void check_output_path(const std::string& path, const std::vector<named_input>& inputs);

}  // namespace mkimage
