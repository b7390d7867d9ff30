#pragma once
// An environment of the test's own: the given variables and password-database home only.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.hpp"

namespace tessivo::testing_support {

inline platform::Environment fake_env(std::map<std::string, std::string, std::less<>> variables,
                                      std::optional<std::string> passwd_home = std::nullopt) {
    return platform::Environment{
        [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
            auto found = variables.find(name);
            if (found == variables.end()) return std::nullopt;
            return found->second;
        },
        [passwd_home] { return passwd_home; },
    };
}

}  // namespace tessivo::testing_support
