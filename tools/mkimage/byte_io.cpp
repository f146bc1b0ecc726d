// Files and number formatting for the image builder.
#include "tools/mkimage/byte_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace mkimage {

std::string hex(u64 value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

byte_vector read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw build_error(path + ": cannot open: " + std::strerror(errno));
    byte_vector bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw build_error(path + ": read error");
    return bytes;
}

void write_file_atomically(const std::string& path, byte_view data) {
    std::string temporary = path + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) throw build_error(path + ": cannot create a temporary file: " + std::strerror(errno));
    auto give_up = [&](const char* what) {
        std::string reason = std::strerror(errno);
        if (fd >= 0) close(fd);
        std::remove(temporary.c_str());
        throw build_error(path + ": " + what + ": " + reason);
    };
    // mkstemp creates the file readable by its owner only; give it the usual mode.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) give_up("cannot set the mode");
    const u8* next = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t written = write(fd, next, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) give_up("cannot write");
        next += written;
        left -= static_cast<size_t>(written);
    }
    int closed = close(fd);
    fd = -1;
    if (closed != 0) give_up("cannot write");
    if (std::rename(temporary.c_str(), path.c_str()) != 0) give_up("cannot rename the temporary file");
}

}  // namespace mkimage
