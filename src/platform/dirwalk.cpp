/*
 * Lists folders and walks folder trees for the mailbox search. list_folder opens one folder and
 * records its (device, inode) in the visited set shared by one search, so a folder reached twice
 * is listed only once. It returns that folder's entries, without links, sorted by name. walk_tree
 * keeps a stack of these listings: it passes each entry that is not a folder to the callback, and
 * pushes a subfolder's listing as soon as it meets that subfolder, which gives depth-first order
 * with names in order. join_path builds every path the walk reports.
 */
#include "platform/dirwalk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace tessivo::platform {
namespace {

// Devices, FIFOs, sockets and anything else that is not a file, folder or link count as Other.
EntryKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::Regular;
    if (S_ISDIR(mode)) return EntryKind::Directory;
    if (S_ISLNK(mode)) return EntryKind::Symlink;
    return EntryKind::Other;
}

struct Entry {
    std::string name;
    bool is_folder;
};

// Every entry of one folder but the links, sorted by name; none when the folder cannot be opened
// or was entered before. A read error ends the listing, keeping what was read.
std::optional<std::vector<Entry>> list_folder(const std::string& path, bool follow_link,
                                              VisitedFolders& visited) {
    // Only the root may be a link. For a folder inside the tree, O_NOFOLLOW makes the open fail if
    // the entry has become a link since it was listed.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    const int fd = open(path.c_str(), flags);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    // The check uses fstat of the open descriptor, so the folder recorded is the one actually
    // opened. A folder already in the set gives none and adds nothing.
    if (fstat(fd, &status) != 0 ||
        !visited.emplace(static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino))
             .second) {
        close(fd);
        return std::nullopt;
    }
    // On success, fdopendir takes over fd and closedir closes it later. On failure, fd must be
    // closed here.
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return std::nullopt;
    }
    std::vector<Entry> entries;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        // Some file systems give no type. fstatat without following a link settles it, and
        // anything that is neither a folder nor a link counts as a file. If fstatat fails, the
        // type stays unknown and the entry is kept as a file.
        if (type == DT_UNKNOWN) {
            struct stat entry_status {};
            if (fstatat(dirfd(dir), entry->d_name, &entry_status, AT_SYMLINK_NOFOLLOW) == 0) {
                type = S_ISDIR(entry_status.st_mode)   ? DT_DIR
                       : S_ISLNK(entry_status.st_mode) ? DT_LNK
                                                       : DT_REG;
            }
        }
        if (type == DT_LNK) continue;
        entries.push_back({std::string(name), type == DT_DIR});
    }
    closedir(dir);
    // std::string compares bytes, so "B" (0x42) sorts before "a" (0x61).
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

}  // namespace

std::string join_path(std::string_view folder, std::string_view name) {
    // For example, ("a/", "b") and ("a", "b") both give "a/b", and ("", "b") gives "b".
    if (folder.empty()) return std::string(name);
    std::string path(folder);
    if (path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

std::optional<PathStatus> path_status(const std::string& path, bool follow_links) {
    struct stat status {};
    const int rc = follow_links ? stat(path.c_str(), &status) : lstat(path.c_str(), &status);
    if (rc != 0) return std::nullopt;
    return PathStatus{kind_of(status.st_mode), static_cast<uint64_t>(status.st_size),
                      static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

void walk_tree(
    const std::string& root, VisitedFolders& visited,
    const std::function<void(const std::string& path, std::string_view name)>& on_entry) {
    // An explicit stack instead of recursion: a deep folder tree cannot exhaust the call stack,
    // and no folder stays open while its subfolders are walked.
    struct Frame {
        std::string path;
        std::vector<Entry> entries;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    if (auto entries = list_folder(root, true, visited)) {
        stack.push_back({root, std::move(*entries)});
    }
    while (!stack.empty()) {
        // frame is a reference into the stack. It is not used after the push_back below, which may
        // reallocate the stack.
        Frame& frame = stack.back();
        if (frame.next == frame.entries.size()) {
            stack.pop_back();
            continue;
        }
        // next moves on before a child is pushed, so when the child's frame pops, the parent
        // resumes at its following entry.
        const Entry& entry = frame.entries[frame.next++];
        std::string path = join_path(frame.path, entry.name);
        if (!entry.is_folder) {
            on_entry(path, entry.name);
            continue;
        }
        // A subfolder that cannot be opened, has become a link, or was already visited is skipped
        // without a report.
        if (auto entries = list_folder(path, false, visited)) {
            stack.push_back({std::move(path), std::move(*entries)});
        }
    }
}

}  // namespace tessivo::platform
