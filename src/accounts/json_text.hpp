#pragma once
// JSON text of the saved account data and of the sign-in services' replies: a bounded reader
// that takes time linear in the text, and the two layouts the data files are written in
// (pretty with two-blank indentation, and compact). Both writers keep strings as UTF-8,
// escaping only '"', '\', the controls below U+0020 (short forms where JSON has them, else
// \u00xx), and spell floats in their shortest form.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivo::accounts {

using Json = nlohmann::ordered_json;

// Bounds of what the reader accepts; a text beyond them is read as not JSON.
inline constexpr std::size_t kMaxJsonDepth = 128;
inline constexpr std::size_t kMaxJsonElements = 10'000;  // members or elements per container

// Whether a text stays within those bounds (exact for valid JSON): a writer checks its own
// output with it, so that it never writes a file the reader would refuse.
bool within_json_bounds(std::string_view text);

// One JSON value with nothing but JSON whitespace around it (a byte-order mark is refused),
// object members in text order (a repeated key keeps its first place and its last value).
std::optional<Json> parse_json_text(std::string_view text);

// An object of `members`, whose keys must differ, in their order; made without the ordered
// object's key search, which costs a pass over the members for every insertion.
Json json_object(std::vector<std::pair<std::string, Json>> members);

// Lines end in "\n"; no line end after the last line.
void write_json_pretty(const Json& value, std::string& out);
void write_json_compact(const Json& value, std::string& out);

// A finite float in its shortest form that reads back the same: positional notation with at
// least one digit after the point for decimal exponents -5 to 15 ("0.0", "0.00001",
// "1700000000.5"), else "1e16", "1.5e-7". Not finite: null.
void append_json_float(double value, std::string& out);

}  // namespace tessivo::accounts
