#pragma once
// Data sealed for the current user, in place of the system's per-user data protection.
//
// AES-256-GCM under a random 32-byte key that lives in its own key file, which only the user
// may own and read. `context` is authenticated with every blob (never part of the key): a blob
// opens only under the same key and the same context, and any change to it is detected.

#include <expected>
#include <string>
#include <string_view>

#include "error.hpp"
#include "platform/fs.hpp"

namespace tessivo::platform {

enum class OpenFailure {
    KeyRefused,    // the key file exists but is not private to the user, or is unreadable
    NotAuthentic,  // no key file, or the blob is damaged, foreign or sealed with other values
};

struct OpenError {
    OpenFailure kind;
    std::string message;  // names the key file at most; never key or data bytes
};

// A key file: its name in an open folder, through which it is read and made, and its path, which
// messages show.
struct KeyFile {
    const Folder& folder;
    std::string name;
    std::string path;
};

// Seals `plain`; creates the key file (exclusively, mode 0600) when there is none yet.
Result<std::string> protect_data(const KeyFile& key_file, std::string_view plain,
                                 std::string_view context);

// Whether a key file that exists may be used: the error is the sentence that says what is
// wrong with it and how to mend it. A missing key file is no error. Nothing is changed.
Result<void> check_key_file(const KeyFile& key_file);

// Opens a blob made by protect_data; never creates a key.
std::expected<std::string, OpenError> unprotect_data(const KeyFile& key_file, std::string_view blob,
                                                     std::string_view context);

}  // namespace tessivo::platform
