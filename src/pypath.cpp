/*
 * Rewrites path texts without touching the file system. normalize_path splits a path into its root
 * prefix and the components after it, drops empty and "." components through append_components,
 * and rejoins them with the style's separator, leaving ".." as it is. expand_home replaces a
 * leading "~" with a home folder read from the environment. file_name and parent_folder cut a
 * POSIX path at its last "/" and return views into it.
 */
#include "pypath.hpp"

#include <optional>

namespace tessivo::pypath {
namespace {

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Appends the pieces of `rest` between separators, skipping empty and "." pieces, joined by
// `separator`.
void append_components(std::string_view rest, char separator, std::string& out) {
    // `first` is local, so a root or drive prefix already in `out` is followed directly by the
    // first piece: "/" plus "a" gives "/a". The loop runs while start <= size so the piece after
    // the last separator is seen; "a//./b/" yields "a/b".
    bool first = true;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find(separator, start);
        if (end == std::string_view::npos) end = rest.size();
        const std::string_view piece = rest.substr(start, end - start);
        if (!piece.empty() && piece != ".") {
            if (!first) out.push_back(separator);
            out.append(piece);
            first = false;
        }
        start = end + 1;
    }
}

size_t skip_run(std::string_view text, size_t pos, char c) {
    while (pos < text.size() && text[pos] == c) ++pos;
    return pos;
}

std::string normalize_windows(std::string_view original) {
    // Both separators become backslashes first, so every check below looks only for '\';
    // "C:/x/./y" turns into "C:\x\.\y" and then normalises to "C:\x\y".
    std::string text(original);
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    const std::string_view path = text;
    std::string out;
    out.reserve(path.size() + 2);
    std::string_view rest;
    if (path.starts_with("\\\\")) {
        const size_t server_end = path.find('\\', 2);
        if (server_end == std::string_view::npos) {
            out.append(path);  // without a share the prefix gets an empty one
            out += "\\\\";
        } else {
            size_t share_end = path.find('\\', server_end + 1);
            if (share_end == std::string_view::npos) share_end = path.size();
            out.append(path.substr(0, share_end));
            out.push_back('\\');
            if (share_end < path.size()) rest = path.substr(share_end + 1);
        }
    } else if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
        if (path.size() > 2 && path[2] == '\\') {
            out.append(path.substr(0, 3));
            rest = path.substr(skip_run(path, 2, '\\'));
        } else {
            out.append(path.substr(0, 2));  // drive-relative: 'c:x' keeps 'c:'
            rest = path.substr(2);
        }
    } else if (path.starts_with('\\')) {
        out.push_back('\\');
        rest = path.substr(skip_run(path, 0, '\\'));
    } else {
        rest = path;
    }
    append_components(rest, '\\', out);
    // A path with nothing left, such as "" or "./.", normalises to ".".
    if (out.empty()) out.push_back('.');
    return out;
}

std::string normalize_posix(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    if (path.starts_with('/')) out.push_back('/');
    append_components(path, '/', out);
    if (out.empty()) out.push_back('.');
    return out;
}

std::optional<std::string> windows_home(const platform::Environment& env) {
    // An empty USERPROFILE falls through to HOMEDRIVE plus HOMEPATH, both of which must be set.
    if (auto profile = env.variable("USERPROFILE"); profile && !profile->empty()) return profile;
    auto drive = env.variable("HOMEDRIVE");
    auto path = env.variable("HOMEPATH");
    if (!drive || !path) return std::nullopt;
    return *drive + *path;
}

std::optional<std::string> posix_home(const platform::Environment& env) {
    // A set HOME is returned even when empty, so the password entry is read only when HOME is
    // unset; expand_home then leaves the path unchanged for an empty HOME.
    if (auto home = env.variable("HOME")) return home;
    return env.passwd_home();
}

}  // namespace

std::string normalize_path(std::string_view path, PathStyle style) {
    return style == PathStyle::Windows ? normalize_windows(path) : normalize_posix(path);
}

std::string expand_home(std::string_view path, PathStyle style, const platform::Environment& env) {
    const bool windows = style == PathStyle::Windows;
    // Only "~" alone or followed by a separator counts; "~name/x" and "a~" come back unchanged,
    // and with the Windows style "~\x" counts as well.
    const bool home_prefix = path.starts_with('~') &&
                             (path.size() == 1 || path[1] == '/' || (windows && path[1] == '\\'));
    if (!home_prefix) return std::string(path);
    const std::optional<std::string> home = windows ? windows_home(env) : posix_home(env);
    // An empty home would turn '~/out' into the root folder.
    if (!home || home->empty()) return std::string(path);
    std::string out = *home;
    // With home "/home/u", "~/out" gives "/home/u/out": everything after "~" is appended,
    // separator included.
    out.append(path.substr(1));
    return out;
}

std::string_view file_name(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent_folder(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    // A slash at index 0 keeps the root: "/a" gives "/", while "a/b" gives "a".
    return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace tessivo::pypath
