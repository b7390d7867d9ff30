/*
 * Registers path normalization and home expansion with the style given as text. It builds a
 * platform::Environment from the request, so expand_home sees only the supplied variables and
 * password-database home.
 */
#include <map>

#include "probe.hpp"
#include "pypath.hpp"

namespace tessivo::probe {
namespace {

pypath::PathStyle style_arg(const Json& style) {
    // Any text other than "windows" selects the Posix style.
    return style.get<std::string>() == "windows" ? pypath::PathStyle::Windows
                                                 : pypath::PathStyle::Posix;
}

PROBE_FUNCTION("pypath.normalize_path", [](const Json& args) -> Json {
    return pypath::normalize_path(args.at(0).get<std::string>(), style_arg(args.at(1)));
});

// Arguments: path, style, the environment's variables (object), the password-database home
// (text or null).
PROBE_FUNCTION("pypath.expand_home", [](const Json& args) -> Json {
    // The transparent comparator lets the lookup below search with a string_view without building
    // a string.
    std::map<std::string, std::string, std::less<>> variables;
    for (const auto& [name, value] : args.at(2).items()) {
        variables.emplace(name, value.get<std::string>());
    }
    std::optional<std::string> passwd_home;
    if (!args.at(3).is_null()) passwd_home = args.at(3).get<std::string>();
    const platform::Environment env{
        [&variables](std::string_view name) -> std::optional<std::string> {
            auto found = variables.find(name);
            if (found == variables.end()) return std::nullopt;
            return found->second;
        },
        [&passwd_home] { return passwd_home; },
    };
    return pypath::expand_home(args.at(0).get<std::string>(), style_arg(args.at(1)), env);
});

}  // namespace
}  // namespace tessivo::probe
