/*
 * Finds this user's data folder from the environment, then checks it and holds it open.
 * data_folder only builds the path. DataFolder::open looks at the entry itself, refuses a link
 * that another user owns, opens the folder, and checks the opened folder's facts: it must be a
 * folder, this user's own, and not writable by group or others. make creates a missing folder and
 * then runs open again, so that a new folder gets the same checks; replace_file and lock both call
 * make first. Locks nest by a counter, and only the outermost one holds the second descriptor.
 */
#include "platform/datadir.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/dirwalk.hpp"
#include "platform/fileops.hpp"
#include "pypath.hpp"

namespace tessivo::platform {
namespace {

constexpr std::string_view kFolderName = "Tessivo";

// A base counts only when it is set, non-empty and absolute, so an empty or relative value such as
// "data" is passed over.
bool usable_base(const std::optional<std::string>& value) {
    return value && !value->empty() && value->front() == '/';
}

// A base that ends in "/" gets no second one.
std::string join_onto(std::string base, std::string_view name) {
    // Every caller passes a base that usable_base accepted, so it is never empty and back() is
    // defined. For example, "/home/u/" and "Tessivo" give "/home/u/Tessivo".
    if (base.back() != '/') base.push_back('/');
    base += name;
    return base;
}

Error unsafe_folder(const std::string& folder, std::string_view problem, std::string_view mend) {
    return Error{fmt::format(
        "The data folder {} {}, so another user could change the saved accounts and sign-ins. {}",
        folder, problem, mend)};
}

}  // namespace

Result<std::string> data_folder(const Environment& env) {
    // The first usable variable wins: with APPDATA=/a and XDG_DATA_HOME=/x set, the result is
    // /a/Tessivo.
    for (std::string_view name : {"APPDATA", "USERPROFILE", "XDG_DATA_HOME"}) {
        if (auto base = env.variable(name); usable_base(base)) {
            return join_onto(std::move(*base), kFolderName);
        }
    }
    auto home = env.variable("HOME");
    // A HOME that is unset, empty or relative falls back to the home folder in the password
    // database.
    if (!usable_base(home)) home = env.passwd_home();
    if (!usable_base(home)) {
        return std::unexpected(
            Error{"No folder for saved accounts: set HOME or XDG_DATA_HOME to an absolute path."});
    }
    // For example, HOME=/home/u gives /home/u/.local/share/Tessivo.
    return join_onto(join_onto(std::move(*home), ".local/share"), kFolderName);
}

Result<DataFolder> DataFolder::open(std::string path) {
    constexpr std::string_view own_folder =
        "Move it aside so that a private one is made, or point APPDATA at a folder of your own.";
    const auto cannot_check = [&](int error) {
        return std::unexpected(Error{fmt::format("The data folder {} cannot be checked: {}", path,
                                                 os_error(error).message)});
    };
    DataFolder data;
    struct stat entry {};
    // lstat, not stat, so that a link is seen as a link before anything follows it. A missing path
    // passes with no held folder, and make creates it later.
    if (::lstat(path.c_str(), &entry) != 0) {
        if (errno != ENOENT) return cannot_check(errno);
        data.path_ = std::move(path);
        return data;
    }
    const unsigned me = ::geteuid();
    // A link this user owns is accepted and followed by Folder::open. Another user could point a
    // link of theirs anywhere.
    if (S_ISLNK(entry.st_mode) && entry.st_uid != me) {
        return std::unexpected(unsafe_folder(path, "is a link that another user owns", own_folder));
    }
    auto folder = Folder::open(path);
    // ENOTDIR means the path exists but is not a folder. It is not reported as a failure to check;
    // instead it goes on to the folder test below with default facts.
    if (!folder && folder.error() != ENOTDIR) return cannot_check(folder.error());
    // What is checked is the folder now held, not whatever the path leads to later.
    auto facts = folder ? folder->facts() : std::expected<FileFacts, int>(FileFacts{});
    if (!facts) return cannot_check(facts.error());
    if (!facts->directory) {
        return std::unexpected(Error{fmt::format(
            "The data folder {} is not a folder. Move it aside so that a folder can be made there.",
            path)});
    }
    if (facts->owner != me) {
        return std::unexpected(unsafe_folder(path, "belongs to another user", own_folder));
    }
    // Group or other write permission would let another user add, remove or rename entries in the
    // folder. The suggested mend clears both bits.
    if ((facts->mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(unsafe_folder(path, "can be changed by other users",
                                             fmt::format("Run: chmod go-w {}", path)));
    }
    data.path_ = std::move(path);
    data.folder_ = std::move(*folder);
    return data;
}

Result<const Folder*> DataFolder::make() {
    // A folder that is already held is returned at once. Otherwise it is created, and open() runs
    // again so that the new folder passes the same owner and mode checks as one that was found.
    if (folder_) return &*folder_;
    if (auto made = create_private_folder(path_); !made) return std::unexpected(made.error());
    auto opened = open(path_);
    if (!opened) return std::unexpected(opened.error());
    if (!opened->folder_) return std::unexpected(os_error(ENOENT));  // removed at once again
    folder_ = std::move(opened->folder_);
    return &*folder_;
}

Result<void> DataFolder::replace_file(std::string_view name, std::string_view content) {
    // make comes first, so a missing folder is created. The folder's sync runs after the file is
    // replaced, so that the rename itself is on disk before the call returns.
    auto held = make();
    if (!held) return std::unexpected(held.error());
    if (auto replaced =
            platform::replace_file(**held, name, content, kPrivateFileMode, TakenHiddenName::Stale);
        !replaced) {
        return replaced;
    }
    return (*held)->sync();
}

DataFolder::Lock::~Lock() {
    // Only the outermost Lock brings the depth to 0 and drops the second descriptor. A Lock that
    // has been moved from has a null folder_ and does nothing.
    if (folder_ != nullptr && --folder_->lock_depth_ == 0) folder_->locked_.reset();
}

Result<DataFolder::Lock> DataFolder::lock() {
    // Under an outer Lock, lock() only counts up and makes no second lock attempt.
    if (lock_depth_ == 0) {
        auto held = make();
        if (!held) return std::unexpected(held.error());
        // A descriptor of its own: the lock belongs to one open folder, so that two DataFolders
        // of one process exclude each other as two processes do.
        auto folder = (*held)->open_file(".");
        if (!folder) return std::unexpected(os_error(folder.error()));
        if (auto locked = folder->lock(); !locked) {
            return std::unexpected(Error{fmt::format("The data folder {} cannot be locked: {}",
                                                     path_, locked.error().message)});
        }
        // The descriptor is kept only after the lock succeeds, so a failed attempt leaves the
        // depth at 0 and nothing held.
        locked_ = std::move(*folder);
    }
    ++lock_depth_;
    // The Lock points at this DataFolder, which must stay where it is for as long as a Lock is
    // held.
    return Lock(*this);
}

Result<void> create_private_folder(const std::string& folder) {
    // Any existing entry, reached through links, ends the call: a folder is accepted as it is, and
    // anything else gives ENOTDIR.
    if (auto status = path_status(folder, /*follow_links=*/true)) {
        if (status->kind == EntryKind::Directory) return {};
        return std::unexpected(os_error(ENOTDIR));
    }
    // Missing parents are made first, from the outermost down. An empty parent ends the recursion.
    if (std::string_view parent = pypath::parent_folder(folder); !parent.empty()) {
        if (auto made = create_private_folder(std::string(parent)); !made) return made;
    }
    // EEXIST is accepted because another process may have made the folder between the check and
    // the mkdir.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(os_error(errno));
    }
    return {};
}

}  // namespace tessivo::platform
