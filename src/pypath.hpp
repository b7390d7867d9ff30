#pragma once
// Path texts: "~" expansion and normalisation for display and output. Pure text operations:
// the file system is never consulted and ".." is never resolved.

#include <string>
#include <string_view>

#include "platform/env.hpp"

namespace tessivo::pypath {

enum class PathStyle {
    Windows,  // "\" and "/" separate; UNC, drive and root prefixes
    Posix,    // "/" is the only separator; the style every shown path uses on Linux
};

std::string normalize_path(std::string_view path, PathStyle style);
// The last component of a POSIX path (after the last "/"), and the folder before it: what
// comes before that "/", "/" itself for a path right under the root, empty without any "/".
// Views into `path`.
std::string_view file_name(std::string_view path);
std::string_view parent_folder(std::string_view path);

std::string expand_home(std::string_view path, PathStyle style,
                        const platform::Environment& env = platform::system_environment());

}  // namespace tessivo::pypath
