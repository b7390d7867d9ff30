#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "platform/env.hpp"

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

Result<void> File::lock() {
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
    return {};
}

Result<void> File::close() {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(os_error(errno));
    return {};
}

namespace {

#if defined(TESSIVO_TEST_ENDPOINTS)
// Test builds: TESSIVO_TEST_NO_LINKS=1 makes every folder act as one on a file system that has
// neither hard links nor the no-replace rename, and so no unnamed files either, as several FUSE
// file systems (cloud-drive mounts among them).
bool links_refused() {
    return system_environment().variable("TESSIVO_TEST_NO_LINKS") == "1";
}
#else
constexpr bool links_refused() {
    return false;
}
#endif

int rename_noreplace(int folder, const char* from, const char* to) {
    if (links_refused()) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(folder, from, folder, to, RENAME_NOREPLACE);
}

int link_at(int from_folder, const char* from, int to_folder, const char* to, int flags) {
    if (links_refused()) {
        errno = EPERM;
        return -1;
    }
    return ::linkat(from_folder, from, to_folder, to, flags);
}

// What link(2) answers where the file system has no hard links: EPERM is the documented code,
// the others are what FUSE file systems that leave the call out give.
bool refuses_links(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EROFS;
}

FileFacts facts_of(const struct stat& info) {
    return FileFacts{.regular = S_ISREG(info.st_mode),
                     .directory = S_ISDIR(info.st_mode),
                     .owner = static_cast<unsigned>(info.st_uid),
                     .mode = static_cast<unsigned>(info.st_mode & 07777),
                     .size = info.st_size < 0 ? 0 : static_cast<uint64_t>(info.st_size)};
}

std::expected<FileFacts, int> facts_of_fd(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(errno);
    return facts_of(info);
}

}  // namespace

std::expected<FileFacts, int> File::facts() const {
    return facts_of_fd(fd_);
}

std::expected<std::string, int> File::read_all(std::size_t limit) {
    std::string bytes;
    auto facts = this->facts();
    bytes.resize(std::min<std::size_t>(facts ? facts->size : 0, limit) + 1);
    std::size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) {
            if (bytes.size() > limit) return std::unexpected(EFBIG);
            bytes.resize(std::min(limit + 1, bytes.size() * 2));
        }
        const ssize_t got = ::read(fd_, bytes.data() + filled, bytes.size() - filled);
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

std::expected<std::string, int> read_regular_file(File& file, std::size_t limit) {
    auto facts = file.facts();
    if (!facts) return std::unexpected(facts.error());
    if (facts->directory) return std::unexpected(EISDIR);
    if (!facts->regular) return std::unexpected(EINVAL);
    if (facts->size > limit) return std::unexpected(EFBIG);
    return file.read_all(limit);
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

std::expected<Folder, int> Folder::subfolder(std::string_view name, unsigned mode) const {
    const std::string entry(name);
    if (::mkdirat(fd_, entry.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        return std::unexpected(errno);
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

std::expected<File, int> Folder::create_exclusive(const char* name, unsigned mode) const {
    const int fd = ::openat(fd_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    return File(fd);
}

void Folder::remove_file(std::string_view name) const {
    (void)::unlinkat(fd_, std::string(name).c_str(), 0);
}

std::expected<File, int> Folder::create_unnamed(unsigned mode) const {
    // An unnamed file is given its name through its /proc/self/fd entry: without /proc it could
    // never be named.
    static const bool can_name = ::access("/proc/self/fd", X_OK) == 0;
    if (!can_name || links_refused()) return std::unexpected(EOPNOTSUPP);
    const int fd = ::openat(fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) return File(fd);
    // A kernel that predates unnamed files takes the flag for O_DIRECTORY (EISDIR) or refuses
    // it (EINVAL).
    if (errno == EISDIR || errno == EINVAL) return std::unexpected(EOPNOTSUPP);
    return std::unexpected(errno);
}

std::expected<void, int> Folder::link_unnamed(const File& file, const char* name) const {
    // "/proc/self/fd/" and the digits of a descriptor, on the stack.
    std::array<char, 32> source{};
    fmt::format_to_n(source.data(), source.size() - 1, "/proc/self/fd/{}", file.fd_);
    // Not through link_at: unnamed files exist only where links do.
    if (::linkat(AT_FDCWD, source.data(), fd_, name, AT_SYMLINK_FOLLOW) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

std::expected<void, int> Folder::rename_over(std::string_view from, std::string_view to) const {
    if (::renameat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str()) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

std::expected<FileFacts, int> Folder::facts() const {
    return facts_of_fd(fd_);
}

std::expected<File, int> Folder::open_file(std::string_view name) const {
    const int fd =
        ::openat(fd_, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return File(fd);
}

std::expected<std::string, int> Folder::read_file(std::string_view name, std::size_t limit) const {
    auto file = open_file(name);
    if (!file) return std::unexpected(file.error());
    return read_regular_file(*file, limit);
}

Result<void> Folder::sync() const {
    if (::fsync(fd_) != 0) return std::unexpected(os_error(errno));
    return {};
}

std::expected<void, int> Folder::rename_new(std::string_view from, std::string_view to) const {
    const std::string source(from);
    const std::string target(to);
    if (rename_noreplace(fd_, source.c_str(), target.c_str()) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
    // A file system without the no-replace rename: a new link fails the same way on a taken
    // name, and the old name goes once the new one holds the file.
    auto linked = link_new(from, to);
    if (linked) {
        if (::unlinkat(fd_, source.c_str(), 0) != 0) return std::unexpected(errno);
        return {};
    }
    if (!refuses_links(linked.error())) return linked;
    // Neither: the last road, a plain rename onto a name seen free.
    struct stat info {};
    if (::fstatat(fd_, target.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        return std::unexpected(EEXIST);
    }
    if (errno != ENOENT) return std::unexpected(errno);
    if (::renameat(fd_, source.c_str(), fd_, target.c_str()) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> Folder::link_new(std::string_view from, std::string_view to) const {
    if (link_at(fd_, std::string(from).c_str(), fd_, std::string(to).c_str(), 0) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

}  // namespace tessivo::platform
