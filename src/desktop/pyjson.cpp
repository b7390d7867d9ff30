/*
 * Writes nlohmann ordered_json values as text in Python's json.dumps layout or in the variants
 * that a JsonLayout picks. write_json dispatches on the kind of value. Arrays and objects recurse
 * through write_container one level deeper, strings go to the ASCII or the UTF-8 escaper, and
 * floats are respelled from to_chars' shortest scientific digits. to_json_pretty writes a whole
 * tree at once. pretty_json_head, append_pretty_json_element and pretty_json_tail give the same
 * text in pieces and must be called in that order: the head once, each element with `first` true
 * only for the first, then the tail.
 */
#include "desktop/pyjson.hpp"

#include <charconv>
#include <cmath>

#include "error.hpp"
#include "pystr.hpp"

namespace tessivo::desktop {
namespace {

using Json = nlohmann::ordered_json;

// Twenty-four bytes hold any 64-bit integer in decimal (at most 20 digits, or 19 and a sign), so
// to_chars cannot run out of room and result.ptr marks the end of the digits.
void append_integer(auto value, std::string& out) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Only '"', '\\' and the controls below U+0020 are escaped; everything else stays UTF-8.
void escape_json_utf8(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Bytes that are not UTF-8 would make a text that no reader takes.
    std::string repaired;
    // After this step the loop sees only valid UTF-8, and every byte of a multi-byte character is
    // at or above 0x80, so the default branch copies it unchanged. `repaired` must outlive the
    // loop because `text` then views it.
    if (!pystr::is_valid_utf8(text)) {
        repaired = pystr::replace_invalid_utf8(text);
        text = repaired;
    }
    out.push_back('"');
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void write_string(std::string_view text, const JsonLayout& layout, std::string& out) {
    if (layout.ascii_only) {
        escape_json_ascii(text, out);
    } else {
        escape_json_utf8(text, out);
    }
}

// Empty containers stay on one line even when indented. Traced with indent, {"a":[1]} at depth 0
// gives '{', "\n  ", "\"a\"", ": ", then the array at depth 1 as "[\n    1\n  ]", then "\n" and
// '}'.
void write_container(const Json& value, const JsonLayout& layout, unsigned depth,
                     std::string& out) {
    const bool is_object = value.is_object();
    if (value.empty()) {
        out += is_object ? "{}" : "[]";
        return;
    }
    out.push_back(is_object ? '{' : '[');
    bool first = true;
    // ordered_json iterates in insertion order, so members come out in the order they were added.
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (layout.indent) write_newline_indent(depth + 1, out);
        if (is_object) {
            write_string(it.key(), layout, out);
            out += layout.indent ? ": " : ":";
        }
        write_json(*it, layout, depth + 1, out);
    }
    if (layout.indent) write_newline_indent(depth, out);
    out.push_back(is_object ? '}' : ']');
}

}  // namespace

// `depth` is the nesting level of `value` and only sets the indentation of its contents and of its
// closing bracket; the caller writes any line break and indentation before the value itself.
void write_json(const Json& value, const JsonLayout& layout, unsigned depth, std::string& out) {
    switch (value.type()) {
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            append_integer(value.get<int64_t>(), out);
            return;
        case Json::value_t::number_unsigned:
            append_integer(value.get<uint64_t>(), out);
            return;
        case Json::value_t::number_float:
            append_json_float(value.get<double>(), layout, out);
            return;
        case Json::value_t::string:
            write_string(value.get_ref<const Json::string_t&>(), layout, out);
            return;
        case Json::value_t::array:
        case Json::value_t::object:
            write_container(value, layout, depth, out);
            return;
        case Json::value_t::binary:
        case Json::value_t::discarded:
            break;
    }
    // Reached only for binary and discarded values; internal_fault does not return.
    internal_fault("pyjson: value kind that JSON text cannot hold");
}

void write_json_py(const Json& value, unsigned depth, std::string& out) {
    write_json(value, JsonLayout{}, depth, out);
}

// Worked cases: 1700000000.5 reads as "1.7000000005e+09", giving digits "17000000005" and exponent
// 9, so whole is 10 and the text is "1700000000.5". 0.0 reads as "0e+00" and gives "0.0". 1.5e-7
// has exponent -7, below -4, and gives "1.5e-7".
void append_json_float(double value, const JsonLayout& layout, std::string& out) {
    if (!std::isfinite(value)) {
        if (layout.non_finite_as_null) {
            out += "null";
        } else if (std::isnan(value)) {
            out += "NaN";
        } else {
            out += value < 0 ? "-Infinity" : "Infinity";
        }
        return;
    }
    char buffer[40];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    // In scientific form, to_chars writes the exponent with a sign and at least two digits, so the
    // sign test and removal below always have a character to look at.
    std::string_view text(buffer, result.ptr);  // "-d.ddde+XX"
    if (text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    const size_t e = text.find('e');
    std::string digits(1, text.front());
    // A dot is present only when e > 1; substr(2, e - 2) skips the first digit and the dot. For
    // "1.25e-03" the digits become "125".
    if (e > 1) digits.append(text.substr(2, e - 2));
    std::string_view exponent_text = text.substr(e + 1);
    const bool negative_exponent = exponent_text.front() == '-';
    exponent_text.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    if (negative_exponent) exponent = -exponent;

    if (exponent < layout.lowest_positional_exponent || exponent >= 16) {
        out.push_back(digits.front());
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        append_integer(exponent, out);
    } else if (exponent < 0) {
        out += "0.";
        // Exponent -3 with digits "125" gives "0." plus two zeros plus "125", that is "0.00125".
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        const auto whole = static_cast<size_t>(exponent) + 1;
        // Fewer digits than the whole part are padded with zeros: 1.5e3 gives "15" plus "00" plus
        // ".0", that is "1500.0".
        if (digits.size() <= whole) {
            out += digits;
            out.append(whole - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, whole);
            out.push_back('.');
            out.append(digits, whole);
        }
    }
}

std::string to_json_pretty(const Json& value) {
    std::string out;
    // Indentation stays at the default while ascii_only is turned off, so non-ASCII text is
    // written as UTF-8.
    write_json(value, JsonLayout{.ascii_only = false}, 0, out);
    out.push_back('\n');
    return out;
}

namespace {

// What to_json_pretty writes: the members of the result at depth 1, the elements of its array
// at depth 2.
constexpr JsonLayout kPretty{.ascii_only = false};

}  // namespace

// Mirrors write_container at depth 0 but leaves the object open. Members go at depth 1, followed
// by a comma when any came, then the array key and "[" with no line break. For members {"n":1} and
// key "hits" the result is "{\n  \"n\": 1,\n  \"hits\": [".
std::string pretty_json_head(const Json& members, std::string_view array_key) {
    if (!members.is_object()) internal_fault("pyjson: the head of a pretty result is an object");
    std::string out = "{";
    for (auto it = members.begin(); it != members.end(); ++it) {
        if (it != members.begin()) out.push_back(',');
        write_newline_indent(1, out);
        write_string(it.key(), kPretty, out);
        out += ": ";
        write_json(*it, kPretty, 1, out);
    }
    if (!members.empty()) out.push_back(',');
    write_newline_indent(1, out);
    write_string(array_key, kPretty, out);
    out += ": [";
    return out;
}

// Each element is written as write_container would write an element at array depth 1: a comma
// unless it is the first, then a line break and four blanks.
void append_pretty_json_element(const Json& element, bool first, std::string& out) {
    if (!first) out.push_back(',');
    write_newline_indent(2, out);
    write_json(element, kPretty, 2, out);
}

// With elements, "]" closes on its own line at depth 1; with none, the text reads "[]" on one
// line, as write_container writes an empty array.
std::string_view pretty_json_tail(bool any_element) {
    return any_element ? "\n  ]\n}\n" : "]\n}\n";
}

void escape_json_ascii(std::string_view text, std::string& out) {
    // The library's ASCII-only escaping is Python's: the short escapes for " \ \b \t \n \f \r,
    // lower-case \u00XX for other controls and DEL, surrogate pairs above U+FFFF. Bytes that
    // are not UTF-8 become \ufffd rather than an exception.
    out += Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

void write_newline_indent(unsigned depth, std::string& out) {
    out.push_back('\n');
    // Two blanks per level: depth 2 gives a line feed and four blanks.
    out.append(2 * static_cast<size_t>(depth), ' ');
}

}  // namespace tessivo::desktop
