#pragma once
// Environment access behind a seam, so that tests can supply their own variables and home.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct passwd;

namespace tessivo::platform {

struct Environment {
    // One environment variable; none when it is unset or its value is not valid UTF-8.
    std::function<std::optional<std::string>(std::string_view name)> variable;
    // The current user's home folder from the password database, if any.
    std::function<std::optional<std::string>()> passwd_home;
};

// The process's own environment and password database.
const Environment& system_environment();

// getpwuid_r's shape, so that tests can stand in for the password database.
using PasswdLookup = int (*)(uid_t uid, passwd* entry, char* buffer, size_t size, passwd** result);
// The current user's home folder (valid UTF-8) through `lookup`, with a larger buffer each time
// the lookup finds its buffer too small.
std::optional<std::string> passwd_home_through(PasswdLookup lookup);

}  // namespace tessivo::platform
