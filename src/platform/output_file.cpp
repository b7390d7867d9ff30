#include "platform/output_file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "platform/dirwalk.hpp"
#include "platform/fileops.hpp"
#include "pypath.hpp"

namespace tessivo::platform {
namespace {

// Links followed in a row before giving up, as the system's own path lookup does.
constexpr int kMaxLinks = 40;

// How the bytes reach what the name leads to.
enum class Road {
    Descriptor,  // through one of the program's own open descriptors
    Whole,       // a regular file replaced whole, or a new one made whole
    Straight,    // a pipe, socket, FIFO or device, opened by its name and written into
};

struct OutputTarget {
    Road road = Road::Straight;
    int descriptor = -1;  // Descriptor: its number
    // Whole: the file, with no link in its last component. Straight: the name to open.
    std::string path = {};
    unsigned mode = 0;  // Whole: the permission bits the file keeps or gets

    static OutputTarget through(int fd) { return {.road = Road::Descriptor, .descriptor = fd}; }
    static OutputTarget whole(std::string path, unsigned mode) {
        return {.road = Road::Whole, .path = std::move(path), .mode = mode};
    }
    static OutputTarget straight(std::string path) {
        return {.road = Road::Straight, .path = std::move(path)};
    }
};

std::string folder_of(std::string_view path) {
    const std::string_view parent = pypath::parent_folder(path);
    return parent.empty() ? std::string(".") : std::string(parent);
}

bool on_process_files(const std::string& folder) {
    struct statfs info {};
    return ::statfs(folder.c_str(), &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

bool same_entry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `folder`, on the process file system, is a folder of this program's own: the
// process's (self/fd by any name) or one of its threads' (self/task/TID/fd). Told by what the
// folder's parents are, not by their names, since the same number in another process's folder
// names that process's descriptor. "self" is looked up in the folder's own process file system,
// which may be mounted elsewhere than /proc. The folder is held open while compared: an open
// folder keeps its parents, so the process file system cannot number them anew between looks.
bool own_process_folder(const std::string& folder) {
    const auto at = Folder::open(folder);
    if (!at) return false;
    const auto same = [&](const char* a, const char* b) {
        struct stat first {};
        struct stat second {};
        return ::fstatat(at->descriptor(), a, &first, 0) == 0 &&
               ::fstatat(at->descriptor(), b, &second, 0) == 0 && same_entry(first, second);
    };
    return same("..", "../../self") || same("../..", "../../../../self/task");
}

// The program's own descriptor that the link `path` of the process file system stands for: the
// link is named by the descriptor's number (only the folders of descriptors hold such links) and
// leads to `led`, the very file that descriptor holds; for a regular file, the link is in one of
// the program's own descriptor folders.
std::optional<int> own_descriptor(const std::string& path, const struct stat& led) {
    const std::string_view number = pypath::file_name(path);
    int fd = -1;
    if (number.empty() || number[0] < '0' || number[0] > '9') return std::nullopt;
    if (const auto [past, error] =
            std::from_chars(number.data(), number.data() + number.size(), fd);
        error != std::errc() || past != number.data() + number.size()) {
        return std::nullopt;
    }
    struct stat held {};
    if (::fstat(fd, &held) != 0 || !same_entry(held, led)) return std::nullopt;
    // Only a regular file is written differently through another process's descriptor (replaced
    // whole, not at our descriptor's offset); a pipe, socket or device is the same object either
    // way, and a socket can be reached only through a descriptor.
    if (S_ISREG(led.st_mode) && !own_process_folder(folder_of(path))) return std::nullopt;
    return fd;
}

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

// What `given` leads to, decided once: the symbolic links of its last component are followed by
// their text, as the system follows them, until a regular file, nothing (the file is made there)
// or anything else; a relative link counts from its folder. A link of the process file system (a
// descriptor's name, however the path reaches it) is followed by the system instead: its text is
// "pipe:[87281]" for a pipe, a path and " (deleted)" for a removed file. It is one of the
// program's own descriptors, or another process's, whose regular file is followed by the text
// only once the text is seen to name that very file.
Result<OutputTarget> output_target(const std::string& given) {
    std::string path = given;
    for (int links = 0;; ++links) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno != ENOENT) return std::unexpected(os_error(errno));
            return OutputTarget::whole(std::move(path), new_file_mode());
        }
        if (S_ISREG(info.st_mode)) {
            // Refused as the system would refuse opening it for writing.
            if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
                return std::unexpected(os_error(errno));
            }
            return OutputTarget::whole(std::move(path), static_cast<unsigned>(info.st_mode & 0777));
        }
        if (!S_ISLNK(info.st_mode)) return OutputTarget::straight(std::move(path));
        if (links == kMaxLinks) return std::unexpected(os_error(ELOOP));
        const bool process_link = on_process_files(folder_of(path));
        struct stat led {};
        if (process_link) {
            if (::stat(path.c_str(), &led) != 0) return std::unexpected(os_error(errno));
            if (std::optional<int> fd = own_descriptor(path, led))
                return OutputTarget::through(*fd);
            if (!S_ISREG(led.st_mode)) return OutputTarget::straight(std::move(path));
        }
        auto target = read_link(path, static_cast<size_t>(info.st_size));
        if (!target) return std::unexpected(os_error(target.error()));
        if (process_link) {
            // One without a name (removed) is never written over in part.
            struct stat named {};
            if (!target->starts_with('/') || ::stat(target->c_str(), &named) != 0 ||
                !same_entry(named, led)) {
                return std::unexpected(os_error(ENOENT));
            }
        }
        path = target->starts_with('/') ? std::move(*target)
                                        : join_path(pypath::parent_folder(path), *target);
    }
}

Result<void> replace_whole(const std::string& path, unsigned mode, std::string_view content) {
    auto folder = Folder::open(folder_of(path));
    if (!folder) return std::unexpected(os_error(folder.error()));
    return replace_file(*folder, pypath::file_name(path), content, mode, TakenHiddenName::Foreign);
}

// A pipe or device takes the bytes as they come: there is nothing to replace.
Result<void> write_straight(const std::string& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    File file(fd);
    if (auto facts = file.facts(); facts && facts->regular) {
        // A regular file put there since the name was looked at is replaced all the same,
        // never written over in part.
        file = File();
        return replace_whole(path, facts->mode & 0777, content);
    }
    Result<void> written = file.write_all(content);
    if (Result<void> closed = file.close(); !closed && written) written = closed;
    return written;
}

}  // namespace

Result<void> write_output_file(const std::string& path, std::string_view content) {
    auto target = output_target(path);
    if (!target) return std::unexpected(target.error());
    switch (target->road) {
        case Road::Descriptor:
            return write_all(target->descriptor, content);
        case Road::Whole:
            return replace_whole(target->path, target->mode, content);
        case Road::Straight:
            return write_straight(target->path, content);
    }
    internal_fault("an output road without a writer");
}

}  // namespace tessivo::platform
