#include "platform/readfile.hpp"

#include <fcntl.h>

#include <cerrno>

#include "platform/fs.hpp"

namespace tessivo::platform {

std::expected<std::string, int> read_small_file(const std::string& path, std::size_t limit) {
    // O_NONBLOCK keeps a FIFO placed under the name from blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errno);
    File file(fd);
    return read_regular_file(file, limit);
}

}  // namespace tessivo::platform
