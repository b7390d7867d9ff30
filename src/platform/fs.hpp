#pragma once
// File-system calls behind a small seam: existence without following links, the exclusive
// creation of a new file, folders that files are made in by name, and whole writes to a
// descriptor.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace tessivo::platform {

// Writes all of `bytes` to the descriptor, resuming after interruptions and short writes; a
// write that makes no progress is a failure.
Result<void> write_all(int fd, std::string_view bytes);

// Opens /dev/null, read-only, in place of each of standard input, output and error that the
// program was started without. No file opened later can then take one of their numbers and
// receive what is meant for the stream, and a write to a missing output fails as a write.
void reserve_standard_streams();

// What fstat says of an open file or folder, as far as the callers here ask.
struct FileFacts {
    bool regular = false;
    bool directory = false;
    unsigned owner = 0;  // user id
    unsigned mode = 0;   // permission bits
    uint64_t size = 0;
};

// An open file, closed when dropped.
class File {
  public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const { return fd_ >= 0; }
    Result<void> write_all(std::string_view bytes);
    Result<void> set_mode(unsigned mode);  // permission bits, as they are (no umask)
    Result<void> sync();  // the data on disk before the file is renamed or reported written
    // Waits for an exclusive advisory lock (flock) on the file, held until it is closed.
    Result<void> lock();
    Result<void> close();

    std::expected<FileFacts, int> facts() const;
    // Reads from the current position to the end: at most `limit` bytes, EFBIG past them. The
    // file may grow while it is read: the bound holds for what is read, not for its size.
    std::expected<std::string, int> read_all(std::size_t limit);

  private:
    friend class Folder;
    int fd_ = -1;
};

// The bytes of an open regular file: EISDIR for a folder, EINVAL for any other kind of file,
// EFBIG past `limit` bytes.
std::expected<std::string, int> read_regular_file(File& file, std::size_t limit);

// Permission bits of a new file before the umask: read and write for everyone, as usual.
inline constexpr unsigned kNewFileMode = 0666;
// Permission bits of a file only its owner may read or write: the data folder's files, and a
// file while it is being made under a hidden name.
inline constexpr unsigned kPrivateFileMode = 0600;

// An open folder. Files and folders are made in it by name, relative to the open descriptor and
// never through a symbolic link, so that nobody who can write into it can send them elsewhere
// by swapping a folder for a link between a check and a write. Errors are the system's codes.
class Folder {
  public:
    Folder() = default;
    Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

    // The folder at `path`; links on the way are followed (the path is the user's own).
    static std::expected<Folder, int> open(const std::string& path);

    // The subfolder `name`, made with `mode` (less the umask) when missing (an existing folder
    // is fine). A symbolic link in its place fails with ELOOP, whatever it points to; anything
    // else that is no folder with ENOTDIR.
    std::expected<Folder, int> subfolder(std::string_view name, unsigned mode = 0777) const;
    std::expected<FileFacts, int> facts() const;

    // The entry `name` opened for reading, never through a symbolic link (ELOOP); a FIFO put
    // there does not block the open.
    std::expected<File, int> open_file(std::string_view name) const;
    // The bytes of the regular file `name` (open_file, read_regular_file).
    std::expected<std::string, int> read_file(std::string_view name, std::size_t limit) const;
    // Renames `from` to `to` when nothing is there yet: EEXIST when `to` exists. Where the file
    // system has neither the no-replace rename nor hard links (several FUSE file systems), `to`
    // is checked free just before a plain rename: a program that takes that name in the same
    // instant then loses its file to this one.
    std::expected<void, int> rename_new(std::string_view from, std::string_view to) const;
    // A second name `to` for the file `from`: EEXIST when `to` exists.
    std::expected<void, int> link_new(std::string_view from, std::string_view to) const;
    // A new file `name` for writing with `mode` (less the umask); never an existing file or a
    // link (EEXIST). System calls only: no allocation.
    std::expected<File, int> create_exclusive(const char* name, unsigned mode = kNewFileMode) const;
    // Removes the file `name`; a failure is ignored (used to clean up after another failure).
    void remove_file(std::string_view name) const;
    // A new file for writing with `mode` (less the umask) that has no name yet: it vanishes when
    // closed unless link_unnamed gives it one. EOPNOTSUPP where the file system cannot make one.
    std::expected<File, int> create_unnamed(unsigned mode = kNewFileMode) const;
    // The name `name` for a file of create_unnamed: EEXIST when `name` exists. System calls
    // only: no allocation.
    std::expected<void, int> link_unnamed(const File& file, const char* name) const;
    // Renames `from` to `to`, replacing what is at `to`.
    std::expected<void, int> rename_over(std::string_view from, std::string_view to) const;
    // The open descriptor, for a signal handler that can hold only plain numbers.
    int descriptor() const { return fd_; }
    // Its entries on disk: a rename or a new name in it is there only once the folder is.
    Result<void> sync() const;

  private:
    explicit Folder(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Whether anything, a dangling symbolic link included, exists at `path`. A path the system
// gives no information about counts as free.
bool path_exists_nofollow(const std::string& path);

// Creates a new file for writing with `mode` (less the umask); never opens an existing file or a
// symbolic link. The error is the system's error code (EEXIST when something is already there).
std::expected<File, int> create_exclusive(const std::string& path, unsigned mode = kNewFileMode);

}  // namespace tessivo::platform
