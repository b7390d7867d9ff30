#pragma once
// File-system calls behind a small seam: existence without following links, the exclusive
// creation of a new file, and whole writes to a descriptor.

#include <expected>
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
    Result<void> sync();  // the data on disk before the file is renamed or reported written
    Result<void> close();

  private:
    int fd_ = -1;
};

// Whether anything, a dangling symbolic link included, exists at `path`. A path the system
// gives no information about counts as free.
bool path_exists_nofollow(const std::string& path);

// Creates a new file for writing; never opens an existing file or a symbolic link. The error is
// the system's error code (EEXIST when something is already there).
std::expected<File, int> create_exclusive(const std::string& path);

}  // namespace tessivo::platform
