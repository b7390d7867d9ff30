#pragma once
// Whole small files read into memory, with a size bound, for data files that a person or
// another program may have left in any state.

#include <cstddef>
#include <expected>
#include <string>

namespace tessivo::platform {

// The bytes of the regular file at `path` (links followed). The error is the system's error
// code: EFBIG for a file of more than `limit` bytes, EISDIR or EINVAL for a folder or a file
// that is not regular.
std::expected<std::string, int> read_small_file(const std::string& path, std::size_t limit);

}  // namespace tessivo::platform
