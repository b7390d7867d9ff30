#include "platform/fileops.hpp"

#include "platform/dirwalk.hpp"
#include "platform/fs.hpp"
#include "pypath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace tessivo::platform {

Result<void> create_directories(const std::string& folder) {
    if (folder.empty()) return {};
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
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

Result<void> replace_file(const std::string& path, std::string_view content) {
    std::string temp = join_path(pypath::parent_folder(path),
                                 fmt::format(".{}.{}.tmp", pypath::file_name(path), ::getpid()));

    auto file = create_exclusive(temp);
    if (!file && file.error() == EEXIST) {
        // Left behind by a run of the same process id that was killed before its rename; a
        // link or folder under that name is never removed.
        auto status = path_status(temp, /*follow_links=*/false);
        if (status && status->kind == EntryKind::Regular && ::unlink(temp.c_str()) == 0) {
            file = create_exclusive(temp);
        }
    }
    if (!file) return std::unexpected(os_error(file.error()));
    Result<void> written = file->write_all(content);
    if (written) written = file->sync();
    if (Result<void> closed = file->close(); !closed && written) written = closed;
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
        written = std::unexpected(os_error(errno));
    }
    if (!written) ::unlink(temp.c_str());
    return written;
}

}  // namespace tessivo::platform
