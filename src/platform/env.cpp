#include "platform/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "pystr.hpp"

namespace tessivo::platform {
namespace {

std::optional<std::string> process_variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !pystr::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> process_passwd_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || !pystr::is_valid_utf8(found->pw_dir)) {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

}  // namespace

const Environment& system_environment() {
    static const Environment env{process_variable, process_passwd_home};
    return env;
}

}  // namespace tessivo::platform
