#pragma once
// Environment access behind a seam, so that tests can supply their own variables and home.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessivo::platform {

struct Environment {
    // One environment variable; none when it is unset or its value is not valid UTF-8.
    std::function<std::optional<std::string>(std::string_view name)> variable;
    // The current user's home folder from the password database, if any.
    std::function<std::optional<std::string>()> passwd_home;
};

// The process's own environment and password database.
const Environment& system_environment();

}  // namespace tessivo::platform
