#pragma once
// File-system queries for finding mailboxes: entry status without opening, and a depth-first
// folder walk that never follows symbolic links and never enters a folder twice.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tessivo::platform {

enum class EntryKind { Regular, Directory, Symlink, Other };

struct PathStatus {
    EntryKind kind;
    uint64_t size;
    uint64_t device;
    uint64_t inode;
};

// `folder`/`name`, with one "/" between them; `name` alone when `folder` is empty.
std::string join_path(std::string_view folder, std::string_view name);

// stat (follow_links) or lstat of a path; none when it cannot be read.
std::optional<PathStatus> path_status(const std::string& path, bool follow_links);

// (device, inode) of every folder entered so far, shared by the walks of one search.
using VisitedFolders = std::set<std::pair<uint64_t, uint64_t>>;

// Walks `root` (followed when it is a link itself) depth first, the entries of each folder in
// ascending byte order of their names. Symbolic links inside are skipped, folders are entered
// at once; `on_entry` gets every other entry's path and name. Unreadable folders add nothing.
void walk_tree(const std::string& root, VisitedFolders& visited,
               const std::function<void(const std::string& path, std::string_view name)>& on_entry);

}  // namespace tessivo::platform
