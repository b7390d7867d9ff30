#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessivo::platform {

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (written == 0) return std::unexpected(os_error(EIO));  // no progress: give up
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

void reserve_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is `fd` itself, since the ones below it are open by now.
        const int opened = ::open("/dev/null", O_RDONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

Result<void> File::write_all(std::string_view bytes) {
    return platform::write_all(fd_, bytes);
}

Result<void> File::set_mode(unsigned mode) {
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return std::unexpected(os_error(errno));
    return {};
}

Result<void> File::sync() {
    if (::fsync(fd_) != 0) return std::unexpected(os_error(errno));
    return {};
}

Result<void> File::close() {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(os_error(errno));
    return {};
}

bool path_exists_nofollow(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::expected<File, int> create_exclusive(const std::string& path, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    return File(fd);
}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<Folder, int> Folder::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return Folder(fd);
}

std::expected<Folder, int> Folder::subfolder(std::string_view name) const {
    const std::string entry(name);
    if (::mkdirat(fd_, entry.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    const int fd = ::openat(fd_, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Folder(fd);
    const int error = errno;
    // Whether a refusal is for a link does not depend on which of the two codes the system
    // chose for a link opened as a folder.
    struct stat info {};
    if (::fstatat(fd_, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        return std::unexpected(ELOOP);
    }
    return std::unexpected(error);
}

std::expected<File, int> Folder::create_exclusive(std::string_view name, unsigned mode) const {
    const int fd = ::openat(fd_, std::string(name).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    return File(fd);
}

void Folder::remove_file(std::string_view name) const {
    (void)::unlinkat(fd_, std::string(name).c_str(), 0);
}

}  // namespace tessivo::platform
