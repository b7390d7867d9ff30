#pragma once
// Whole-file operations: folder creation and atomic replacement.

#include <string>
#include <string_view>

#include "error.hpp"

namespace tessivo::platform {

// Creates `folder` and every missing folder above it; an existing folder is fine.
Result<void> create_directories(const std::string& folder);

// Writes `content` to a temporary file ".{name}.{pid}.tmp" beside `path` and renames it over
// `path`, so readers see the old file or the new one, never a part; on failure the old file
// stays as it was and the temporary file is removed.
Result<void> replace_file(const std::string& path, std::string_view content);

}  // namespace tessivo::platform
