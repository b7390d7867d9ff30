#include "platform/readfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessivo::platform {
namespace {

struct Descriptor {
    int fd;
    ~Descriptor() { ::close(fd); }
};

}  // namespace

std::expected<std::string, int> read_small_file(const std::string& path, std::size_t limit) {
    // O_NONBLOCK keeps a FIFO placed under the name from blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errno);
    Descriptor file{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(errno);
    if (S_ISDIR(info.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
    if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > limit) {
        return std::unexpected(EFBIG);
    }
    // The file may grow between fstat and read: the bound holds for what is read, not for
    // what stat said.
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) {
            if (bytes.size() > limit) return std::unexpected(EFBIG);
            bytes.resize(std::min(limit + 1, bytes.size() * 2));
        }
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace tessivo::platform
