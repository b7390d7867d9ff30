#include "platform/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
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
    return passwd_home_through(getpwuid_r);
}

}  // namespace

std::optional<std::string> passwd_home_through(PasswdLookup lookup) {
    // The suggested size is only a hint: an entry with long fields (or many group members in
    // some databases) needs more, which the lookup reports as ERANGE.
    constexpr size_t kLargest = size_t{1} << 24;
    const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    while ((rc = lookup(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < kLargest) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr ||
        !pystr::is_valid_utf8(found->pw_dir)) {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

const Environment& system_environment() {
    static const Environment env{process_variable, process_passwd_home};
    return env;
}

}  // namespace tessivo::platform
