// Files and number formatting for the image builder.
#include "tools/mkimage/byte_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace mkimage {

std::string hex(u64 value) {
    // The longest result is "0x", 16 digits and the terminating null, 19 bytes, so no u64 value is
    // cut short.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

namespace {

// What kind of file st describes, for messages.
const char* file_kind(const struct stat& st) {
    // Can only match when st comes from lstat, as in check_output_path; stat would describe the
    // link's target.
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (S_ISFIFO(st.st_mode)) return "a pipe";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

byte_vector read_file(const std::string& path, u64 limit) {
    // O_NONBLOCK: opening a pipe must not wait for a writer before the file's kind can be checked.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw build_error(path + ": cannot open: " + std::strerror(errno));
    auto give_up = [&](const std::string& reason) {
        close(fd);
        throw build_error(path + ": " + reason);
    };
    auto too_large = [&](const std::string& size) {
        give_up(size + ", over the limit of " + std::to_string(limit) + " bytes (" + hex(limit) +
                ") for an input of the builder");
    };
    struct stat st {};
    if (fstat(fd, &st) != 0) give_up(std::string("cannot read: ") + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) give_up("is a directory, not a file");
    if (!S_ISREG(st.st_mode)) give_up(std::string("is ") + file_kind(st) + "; the builder reads regular files only");
    if (static_cast<u64>(st.st_size) > limit) too_large(std::to_string(st.st_size) + " bytes");
    byte_vector bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    u8 chunk[1 << 16];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) give_up(std::string("cannot read: ") + std::strerror(errno));
        if (got == 0) break;
        // A file that grows while it is read still stops at the limit.
        if (static_cast<u64>(got) > limit - bytes.size()) too_large("more than " + std::to_string(limit) + " bytes");
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    close(fd);
    return bytes;
}

void write_file_atomically(const std::string& path, byte_view data) {
    // mkstemp overwrites the six X's in place, so this string then holds the real name. Staying in
    // the target's directory keeps the later rename within one file system.
    std::string temporary = path + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) throw build_error(path + ": cannot create a temporary file: " + std::strerror(errno));
    auto give_up = [&](const char* what) {
        // Copied first, because close and remove may overwrite errno.
        std::string reason = std::strerror(errno);
        if (fd >= 0) close(fd);
        std::remove(temporary.c_str());
        throw build_error(path + ": " + what + ": " + reason);
    };
    // mkstemp creates the file readable by its owner only; give it the usual mode.
    mode_t mask = umask(0);
    // umask can only be read by setting it, so the old value is put back at once. A mask of 022
    // gives the file mode 0644.
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) give_up("cannot set the mode");
    const u8* next = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t written = write(fd, next, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) give_up("cannot write");
        // write may accept fewer bytes than asked; the next round continues after them.
        next += written;
        left -= static_cast<size_t>(written);
    }
    int closed = close(fd);
    // Cleared before the result is tested, so that give_up does not close the descriptor a second
    // time. A failed close counts as a failed write, since some errors only show up there.
    fd = -1;
    if (closed != 0) give_up("cannot write");
    if (std::rename(temporary.c_str(), path.c_str()) != 0) give_up("cannot rename the temporary file");
}

void check_output_path(const std::string& path, const std::vector<named_input>& inputs) {
    struct stat output {};
    if (lstat(path.c_str(), &output) != 0) {
        if (errno == ENOENT) return;
        throw build_error(path + ": cannot check the output: " + std::strerror(errno));
    }
    // The output is replaced by renaming a new file over it: that would turn a link, a device or a pipe
    // into a regular file, and a directory cannot be replaced at all.
    if (!S_ISREG(output.st_mode)) {
        throw build_error("--output " + path + " is " + file_kind(output) +
                          "; the output must be a regular file or a new name");
    }
    for (const named_input& input : inputs) {
        struct stat in {};
        if (stat(input.path.c_str(), &in) != 0) continue;  // reading it reports the error
        // Device and inode together identify a file, so another spelling of the path, a hard link
        // or an input given through a symbolic link is caught too.
        if (in.st_dev == output.st_dev && in.st_ino == output.st_ino) {
            throw build_error("--output " + path + " is the same file as --" + input.option + " " + input.path +
                              "; writing it would destroy that input");
        }
    }
}

}  // namespace mkimage
