#pragma once
// Whole-file operations: folder creation, atomic replacement, and a command's output file.

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tessivo::platform {

// Creates `folder` and every missing folder above it; an existing folder is fine.
Result<void> create_directories(const std::string& folder);

// The permission bits a new file gets: read and write for everyone, less the umask.
unsigned new_file_mode();

// Writes `content` to a temporary file ".{name}.{pid}.tmp" beside `path` (created anew, never
// through a link, private to the user), syncs it, gives it the permission bits `mode` when they
// are given, and renames it over `path`, so readers see the old file or the new one, never a
// part. Without `mode` the file stays private (0600). On failure the old file stays as it was
// and the temporary file is removed.
Result<void> replace_file(const std::string& path, std::string_view content,
                          std::optional<unsigned> mode = std::nullopt);

// Writes `content` as a command's output file at `path`, as a user who names that path expects:
// symbolic links are followed to the file they lead to; a regular file there is replaced
// atomically (replace_file) and keeps its permission bits; a missing one is created so with
// new_file_mode(); anything else (a device, a pipe) is written into directly, its errors
// reported.
Result<void> write_output_file(const std::string& path, std::string_view content);

}  // namespace tessivo::platform
