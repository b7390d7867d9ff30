#pragma once
// Where this user's saved accounts and sign-in tokens live, the check that no other user can
// change that folder, the folder held open from that check on, and the lock that orders this
// program's own changes to the files in it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

    const std::string& path() const { return path_; }
    // The held folder; none while it does not exist.
    const Folder* held() const { return folder_ ? &*folder_ : nullptr; }
    // The held folder; one that did not exist is made first (mode 0700, missing parents too)
    // and then checked and held as open() does.
    Result<const Folder*> make();

    // Replaces the file `name` in the folder (made first when missing) whole, private to the user
    // (a hidden file of an earlier run of the same process id replaced), then flushes the folder
    // too: once this returns, the new file is what a power cut leaves, and a replacement made after
    // it cannot reach the disk before it.
    Result<void> replace_file(std::string_view name, std::string_view content);

    // While a Lock is held, no other DataFolder, in this process or another, holds one on the
    // same folder: a read, change and replace of its files made under it loses no change made
    // under another. It orders this program's commands only: the desktop application that
    // shares the folder does not know it. Locks nest: lock() under a Lock of the same
    // DataFolder returns at once, and the folder is let go with the outermost.
    class [[nodiscard]] Lock {
      public:
        Lock(Lock&& other) noexcept : folder_(std::exchange(other.folder_, nullptr)) {}
        Lock& operator=(Lock&&) = delete;
        ~Lock();

      private:
        friend class DataFolder;
        explicit Lock(DataFolder& folder) : folder_(&folder) {}
        DataFolder* folder_;
    };
    // Waits for the lock (an advisory flock on the held folder itself: no file is added to
    // it). A folder that does not exist yet is made first.
    Result<Lock> lock();

  private:
    std::string path_;
    std::optional<Folder> folder_;
    std::optional<File> locked_;  // the folder, opened once more, while a Lock is held
    int lock_depth_ = 0;
};

// Creates `folder` with mode 0700 (parents that are missing as well); a folder that exists
// already is left as it is.
Result<void> create_private_folder(const std::string& folder);

}  // namespace tessivo::platform
