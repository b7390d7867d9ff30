#pragma once
// JSON text in the layout of Python's json.dumps(value, indent=2) with ensure_ascii.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tessivo::desktop {

void write_json_py(const nlohmann::ordered_json& value, unsigned depth, std::string& out);

// The same layout with non-ASCII text written as UTF-8, followed by one line feed: the JSON
// that the program writes to standard output. Strings must be valid UTF-8.
std::string to_json_pretty(const nlohmann::ordered_json& value);
void escape_json_ascii(std::string_view text, std::string& out);
void write_newline_indent(unsigned depth, std::string& out);

}  // namespace tessivo::desktop
