#pragma once
// Hidden files: the names under which a file is made whole before it takes its final name, and
// the one list of them that the signals which end the program clear first.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/fs.hpp"

namespace tessivo::platform {

// What a hidden name that is taken already is taken to be.
enum class TakenHiddenName {
    // Left by a run of the same process id that was killed before its rename: a file or a link
    // there is replaced (a link is never followed); a folder, which cannot be, gives way to the
    // next name. Only for a folder that no one else writes.
    Stale,
    // Someone's file: it stays, and the next name is tried.
    Foreign,
};

// ".{name}.{pid}.tmp" for the first try, ".{name}.{pid}.{n}.tmp" for the n-th; `name` is cut on a
// character boundary so that the whole stays within the 255 bytes of a name.
std::string hidden_name(std::string_view name, unsigned n = 1);

// A hidden file of this program. From the moment it exists until it is named (forget) or
// removed, it is on the list that SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE clear before the
// program ends by that signal (a signal that the program was started with ignored stays
// ignored). Dropped while on the list, it is removed.
class HiddenFile {
  public:
    // Called with a hidden name of the folder: makes the entry under it and gives 0, or gives
    // the system's error code (EEXIST when the name is taken). It runs while a signal handler on
    // another thread may be waiting for it, so it makes system calls only: no allocation, no
    // lock, nothing that throws.
    using MakeEntry = std::function<int(const char* hidden)>;

    // Makes a hidden entry for the file meant to be `name` in `folder` (which must outlive it)
    // through `make_entry`, trying hidden_name(name, 1), (name, 2)... as `taken` says. No signal
    // sees the entry made and not yet listed.
    static std::expected<HiddenFile, int> make(const Folder& folder, std::string_view name,
                                               TakenHiddenName taken, const MakeEntry& make_entry);

    HiddenFile() = default;
    HiddenFile(HiddenFile&& other) noexcept;
    HiddenFile& operator=(HiddenFile&& other) noexcept;
    HiddenFile(const HiddenFile&) = delete;
    HiddenFile& operator=(const HiddenFile&) = delete;
    ~HiddenFile();

    const std::string& name() const { return name_; }
    bool listed() const { return slot_ >= 0; }
    // The file has its final name now: it leaves the list and nothing is removed.
    void forget();
    // Removes the file and takes it off the list.
    void remove();

  private:
    const Folder* folder_ = nullptr;
    std::string name_;
    int slot_ = -1;
};

}  // namespace tessivo::platform
