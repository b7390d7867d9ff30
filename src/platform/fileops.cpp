#include "platform/fileops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace tessivo::platform {
namespace {

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error(errno));
        if (n == 0) return std::unexpected(os_error(EIO));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

Result<void> create_directories(const std::string& folder) {
    if (folder.empty()) return {};
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(os_error(ENOTDIR));
    }
    size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto parent = create_directories(folder.substr(0, slash)); !parent) return parent;
    }
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(os_error(errno));
    }
    return {};
}

Result<void> replace_file(const std::string& path, std::string_view content) {
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = fmt::format("{}.{}.{}.tmp", folder, name, ::getpid());

    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(os_error(errno));
    Result<void> written = write_all(fd, content);
    if (::close(fd) != 0 && written) written = std::unexpected(os_error(errno));
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
        written = std::unexpected(os_error(errno));
    }
    if (!written) ::unlink(temp.c_str());
    return written;
}

std::optional<FileIdentity> file_identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace tessivo::platform
