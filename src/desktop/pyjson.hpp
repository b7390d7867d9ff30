#pragma once
// JSON text in the layout of Python's json.dumps(value, indent=2) with ensure_ascii, and the
// close relatives of that layout that the program writes elsewhere (UTF-8 text; no blanks).

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tessivo::desktop {

// How a value is spelled; the defaults are Python's.
struct JsonLayout {
    // One element or member per line, two blanks per level; else no blank and no line end.
    bool indent = true;
    // Every character outside U+0020-U+007E as \uXXXX. Else text stays UTF-8 (bytes that are
    // not UTF-8 become U+FFFD) and only '"', '\' and the controls below U+0020 are escaped.
    bool ascii_only = true;
    // A float whose decimal exponent is below this one is written in exponent form.
    int lowest_positional_exponent = -4;
    // NaN and the infinities as null; else as Python spells them (NaN, Infinity, -Infinity).
    bool non_finite_as_null = false;
};

void write_json(const nlohmann::ordered_json& value, const JsonLayout& layout, unsigned depth,
                std::string& out);
// write_json with Python's layout.
void write_json_py(const nlohmann::ordered_json& value, unsigned depth, std::string& out);

// A float in the shortest digits that read back the same: positional with at least one digit
// after the point for decimal exponents from the layout's lowest to 15 ("0.0", "1700000000.5"),
// else "1e16", "1.5e-7" (no "+", no leading zeros in the exponent).
void append_json_float(double value, const JsonLayout& layout, std::string& out);

// Python's layout with non-ASCII text written as UTF-8, followed by one line feed: the JSON
// that the program writes to standard output.
std::string to_json_pretty(const nlohmann::ordered_json& value);
// to_json_pretty of an object whose last member is an array too long to hold as one tree, in
// pieces: the text up to the array's first element (through its "[") for the members before it,
// each element with the separator before it, and the text after the last element
// (`any_element`: whether one came). Joined, they are to_json_pretty of the whole object.
std::string pretty_json_head(const nlohmann::ordered_json& members, std::string_view array_key);
void append_pretty_json_element(const nlohmann::ordered_json& element, bool first,
                                std::string& out);
std::string_view pretty_json_tail(bool any_element);

void escape_json_ascii(std::string_view text, std::string& out);
void write_newline_indent(unsigned depth, std::string& out);

}  // namespace tessivo::desktop
