#pragma once
// Where this user's saved accounts and sign-in tokens live, and the creation of that folder so
// that only its owner can enter it.

#include <string>

#include "error.hpp"
#include "platform/env.hpp"

namespace tessivo::platform {

// The data folder "Tessivo" under the first absolute, non-empty base among APPDATA,
// USERPROFILE and XDG_DATA_HOME, else under the home folder's ".local/share". A relative base
// is passed over: the folder is never placed under the current folder. An error only when no
// base is known at all.
Result<std::string> data_folder(const Environment& env = system_environment());

// Whether `folder` may hold saved accounts and sign-ins: when it exists it must be a folder of
// this user that no other user can change, reached through no link but one of this user's. The
// error says what is wrong and how to mend it. A folder that does not exist yet passes: it is
// made private when it is first written.
Result<void> check_data_folder(const std::string& folder);

// Creates `folder` with mode 0700 (parents that are missing as well); a folder that exists
// already is left as it is.
Result<void> create_private_folder(const std::string& folder);

}  // namespace tessivo::platform
