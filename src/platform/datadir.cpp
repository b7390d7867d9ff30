#include "platform/datadir.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/dirwalk.hpp"
#include "pypath.hpp"

namespace tessivo::platform {
namespace {

constexpr std::string_view kFolderName = "Tessivo";

bool usable_base(const std::optional<std::string>& value) {
    return value && !value->empty() && value->front() == '/';
}

// A base that ends in "/" gets no second one.
std::string join_onto(std::string base, std::string_view name) {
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
    for (std::string_view name : {"APPDATA", "USERPROFILE", "XDG_DATA_HOME"}) {
        if (auto base = env.variable(name); usable_base(base)) {
            return join_onto(std::move(*base), kFolderName);
        }
    }
    auto home = env.variable("HOME");
    if (!usable_base(home)) home = env.passwd_home();
    if (!usable_base(home)) {
        return std::unexpected(
            Error{"No folder for saved accounts: set HOME or XDG_DATA_HOME to an absolute path."});
    }
    return join_onto(join_onto(std::move(*home), ".local/share"), kFolderName);
}

Result<void> check_data_folder(const std::string& folder) {
    constexpr std::string_view own_folder =
        "Move it aside so that a private one is made, or point APPDATA at a folder of your own.";
    struct stat entry {};
    if (::lstat(folder.c_str(), &entry) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(Error{fmt::format("The data folder {} cannot be checked: {}", folder,
                                                 os_error(errno).message)});
    }
    const uid_t me = ::geteuid();
    if (S_ISLNK(entry.st_mode) && entry.st_uid != me) {
        return std::unexpected(
            unsafe_folder(folder, "is a link that another user owns", own_folder));
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        return std::unexpected(Error{fmt::format("The data folder {} cannot be checked: {}", folder,
                                                 os_error(errno).message)});
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(Error{fmt::format(
            "The data folder {} is not a folder. Move it aside so that a folder can be made there.",
            folder)});
    }
    if (info.st_uid != me) {
        return std::unexpected(unsafe_folder(folder, "belongs to another user", own_folder));
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(unsafe_folder(folder, "can be changed by other users",
                                             fmt::format("Run: chmod go-w {}", folder)));
    }
    return {};
}

Result<void> create_private_folder(const std::string& folder) {
    if (auto status = path_status(folder, /*follow_links=*/true)) {
        if (status->kind == EntryKind::Directory) return {};
        return std::unexpected(os_error(ENOTDIR));
    }
    if (std::string_view parent = pypath::parent_folder(folder); !parent.empty()) {
        if (auto made = create_private_folder(std::string(parent)); !made) return made;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(os_error(errno));
    }
    return {};
}

}  // namespace tessivo::platform
