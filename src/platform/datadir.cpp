#include "platform/datadir.hpp"

#include <sys/stat.h>

#include <cerrno>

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
