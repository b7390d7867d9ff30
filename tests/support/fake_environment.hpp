#pragma once
// Environments for tests: fixed variables instead of the process's, and a scoped change of a
// real process variable for what only the process environment reaches (PATH of a child).

#include <stdlib.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.hpp"

namespace tessivo::testing_support {

// The given variables only, and `passwd_home` as the password database's home folder.
inline platform::Environment fake_environment(
    std::map<std::string, std::string, std::less<>> variables,
    std::optional<std::string> passwd_home = std::nullopt) {
    return platform::Environment{
        [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
            auto found = variables.find(name);
            if (found == variables.end()) return std::nullopt;
            return found->second;
        },
        [passwd_home = std::move(passwd_home)] { return passwd_home; },
    };
}

// Sets (or with none unsets) a process variable until the end of the scope.
class ScopedProcessVariable {
  public:
    ScopedProcessVariable(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str())) old_ = old;
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedProcessVariable() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedProcessVariable(const ScopedProcessVariable&) = delete;
    ScopedProcessVariable& operator=(const ScopedProcessVariable&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace tessivo::testing_support
