#pragma once
// Whole-file operations: folder creation and files that appear only once they are whole.

#include <string>
#include <string_view>

#include "error.hpp"
#include "platform/fs.hpp"
#include "platform/hidden_file.hpp"

namespace tessivo::platform {

// Creates `folder` and every missing folder above it; an existing folder is fine.
Result<void> create_directories(const std::string& folder);

// The permission bits a new file gets: read and write for everyone, less the umask.
unsigned new_file_mode();

// A new file in a folder that nobody sees until it is whole: it is written without a name and
// named only at the end, so an interruption, a crash or a full disk never leaves a part of it
// under a name. Where the file system cannot hold a file without a name, it is written under a
// hidden name (HiddenFile: removed by the signals that end the program). This is the one place
// that chooses how a file is made and named: unnamed, else hidden; a hidden file is named by
// Folder::rename_new (no-replace rename, else a link, else a rename onto a name seen free).
// Dropped before it is named, the file is discarded.
class WholeFile {
  public:
    // Starts the file in `folder`, which must outlive it; `name` is the name it is meant to get
    // (its hidden name is made from it). `mode` is the permission bits of a named file, less the
    // umask. `taken` says what a hidden name found taken is.
    static Result<WholeFile> begin(const Folder& folder, std::string_view name,
                                   unsigned mode = kNewFileMode,
                                   TakenHiddenName taken = TakenHiddenName::Foreign);

    WholeFile(WholeFile&& other) noexcept;
    WholeFile& operator=(WholeFile&&) = delete;
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;
    ~WholeFile();

    Result<void> write(std::string_view bytes);
    // The bytes written so far on disk, before the file is named.
    Result<void> sync() { return file_.sync(); }
    // Names the whole file `name` when nothing is there: true; false when the name is taken,
    // and the file then waits, unnamed, for another name.
    Result<bool> name_new(std::string_view name);
    // Syncs the whole file, gives it exactly the permission bits `mode` and puts it in place of
    // whatever is at `name`, at once: readers see the old file or the new one, never a part.
    Result<void> replace(std::string_view name, unsigned mode);

  private:
    WholeFile(const Folder& folder, File file, TakenHiddenName taken, bool pause)
        : folder_(&folder), file_(std::move(file)), taken_(taken), pause_(pause) {}
    void discard();

    const Folder* folder_;
    File file_;
    unsigned mode_ = 0;  // with a hidden name: the permission bits it is named with
    HiddenFile hidden_;  // not listed for a file without a name
    TakenHiddenName taken_;
    bool pause_ = false;  // test builds: stop half-way for a signal
};

// The file `name` of `folder` replaced whole by `content` (WholeFile::replace), with exactly the
// permission bits `mode`.
Result<void> replace_file(const Folder& folder, std::string_view name, std::string_view content,
                          unsigned mode, TakenHiddenName taken);

}  // namespace tessivo::platform
