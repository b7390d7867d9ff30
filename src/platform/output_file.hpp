#pragma once
// A command's output file (index -o): the name the user gives, what it leads to, and how the
// bytes get there.

#include <string>
#include <string_view>

#include "error.hpp"

namespace tessivo::platform {

// Writes `content` to `path` as a user who names that path expects. What the name leads to
// decides, once, before a byte is written:
// - one of the program's own open descriptors, by any name the system gives it (/dev/stdout,
//   /dev/fd/N, /proc/self/fd/N, /proc/thread-self/fd/N, /proc/PID/fd/N and
//   /proc/PID/task/TID/fd/N with its own PID, directly or through links): written through that
//   descriptor, opened as the shell chose (">>" appends, a removed file is still written);
// - a regular file, or nothing yet: replaced whole (WholeFile::replace) at the end of the
//   symbolic links that lead to it, keeping its permission bits (a new file gets
//   new_file_mode()); refused with the system's error when the user may not write it;
// - anything else (a pipe, FIFO or device; a socket only as one of the program's own
//   descriptors, since a socket cannot be opened by its name): opened by its name and written
//   straight through, its errors reported.
// Another process's descriptor (/proc/PID/fd/N) of a regular file is replaced whole under the
// file's name when the file still has one, even when the program holds the same file under the
// same number; of a removed file it is refused (ENOENT) rather than written over in part.
Result<void> write_output_file(const std::string& path, std::string_view content);

}  // namespace tessivo::platform
