#pragma once
// Where this user's saved accounts and sign-in tokens live, the check that no other user can
// change that folder, and the folder held open from that check on.

#include <optional>
#include <string>

#include "error.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace tessivo::platform {

// The data folder "Tessivo" under the first absolute, non-empty base among APPDATA,
// USERPROFILE and XDG_DATA_HOME, else under the home folder's ".local/share". A relative base
// is passed over: the folder is never placed under the current folder. An error only when no
// base is known at all.
Result<std::string> data_folder(const Environment& env = system_environment());

// The data folder, checked once and then held open for the rest of the command: every file in
// it is read, created, replaced and renamed relative to the open folder, never through its path
// again, so the folder that passed the check is the one read and written, however long the
// command runs.
class DataFolder {
  public:
    DataFolder() = default;

    // Checks the folder at `path` and holds it: when it exists it must be a folder of this user
    // that no other user can change, reached through no link but one of this user's. The error
    // says what is wrong and how to mend it. A folder that does not exist yet passes and is made
    // at the first write (make).
    static Result<DataFolder> open(std::string path);

    // open() of the folder that holds the file at `path` ("." for a bare name).
    static Result<DataFolder> containing(const std::string& path);

    const std::string& path() const { return path_; }
    // The held folder; none while it does not exist.
    const Folder* held() const { return folder_ ? &*folder_ : nullptr; }
    // The held folder; one that did not exist is made first (mode 0700, missing parents too)
    // and then checked and held as open() does.
    Result<const Folder*> make();

  private:
    std::string path_;
    std::optional<Folder> folder_;
};

// Creates `folder` with mode 0700 (parents that are missing as well); a folder that exists
// already is left as it is.
Result<void> create_private_folder(const std::string& folder);

}  // namespace tessivo::platform
