#include "platform/fileops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/dirwalk.hpp"
#include "platform/fs.hpp"
#include "pypath.hpp"

namespace tessivo::platform {
namespace {

// Links followed in a row before giving up, as the system's own path lookup does.
constexpr int kMaxLinks = 40;

// The target of the symbolic link at `path`, as stored in the link.
std::expected<std::string, int> read_link(const std::string& path, size_t size_hint) {
    std::vector<char> buffer(size_hint + 1);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(errno);
        // A result that fills the buffer may have been cut: the link changed since its size was
        // read.
        if (static_cast<size_t>(n) < buffer.size()) {
            return std::string(buffer.data(), static_cast<size_t>(n));
        }
        buffer.resize(buffer.size() * 2);
    }
}

// `path` with symbolic links in its last component followed until it names no link: a relative
// target counts from the link's folder. A path that names nothing (a link that leads nowhere
// included) ends the walk there: that is where the file will be.
Result<std::string> follow_links(std::string path) {
    for (int links = 0;; ++links) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        if (links == kMaxLinks) return std::unexpected(os_error(ELOOP));
        auto target = read_link(path, static_cast<size_t>(info.st_size));
        if (!target) return std::unexpected(os_error(target.error()));
        path = target->starts_with('/') ? std::move(*target)
                                        : join_path(pypath::parent_folder(path), *target);
    }
}

Result<void> replace_regular(const std::string& path, std::string_view content, mode_t mode) {
    return replace_file(path, content, static_cast<unsigned>(mode & 0777));
}

// A device, pipe or socket takes the bytes as they are: there is nothing to replace.
Result<void> write_into(const std::string& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    File file(fd);
    // A regular file put there since it was looked at is still replaced, never overwritten in
    // part.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        file = File();
        return replace_regular(path, content, info.st_mode);
    }
    Result<void> written = file.write_all(content);
    if (Result<void> closed = file.close(); !closed && written) written = closed;
    return written;
}

}  // namespace

Result<void> create_directories(const std::string& folder) {
    if (folder.empty()) return {};
    auto status = path_status(folder, true);
    if (status) {
        if (status->kind == EntryKind::Directory) return {};
        return std::unexpected(os_error(ENOTDIR));
    }
    if (std::string_view parent = pypath::parent_folder(folder); !parent.empty()) {
        if (auto made = create_directories(std::string(parent)); !made) return made;
    }
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(os_error(errno));
    }
    return {};
}

unsigned new_file_mode() {
    // The umask can only be read by setting it; the program runs one thread, so setting it back
    // at once leaves no window in which another file could be made with the wrong one.
    const mode_t umask = ::umask(0);
    ::umask(umask);
    return kNewFileMode & ~static_cast<unsigned>(umask);
}

Result<void> replace_file(const std::string& path, std::string_view content,
                          std::optional<unsigned> mode) {
    const std::string_view parent = pypath::parent_folder(path);
    auto folder = Folder::open(parent.empty() ? std::string(".") : std::string(parent));
    if (!folder) return std::unexpected(os_error(folder.error()));
    return folder->replace_file(pypath::file_name(path), content, mode);
}

Result<void> write_output_file(const std::string& path, std::string_view content) {
    auto target = follow_links(path);
    if (!target) return std::unexpected(target.error());
    struct stat info {};
    if (::lstat(target->c_str(), &info) != 0) {
        if (errno != ENOENT) return std::unexpected(os_error(errno));
        return replace_file(*target, content, new_file_mode());
    }
    if (S_ISREG(info.st_mode)) return replace_regular(*target, content, info.st_mode);
    return write_into(*target, content);
}

}  // namespace tessivo::platform
