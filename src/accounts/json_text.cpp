#include "accounts/json_text.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "error.hpp"
#include "pystr.hpp"

namespace tessivo::accounts {

// A pass over the bytes before the parser builds anything; invalid text is the parser's to
// refuse.
bool within_json_bounds(std::string_view text) {
    std::vector<std::size_t> separators;  // "," seen in each open container
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (separators.size() == kMaxJsonDepth) return false;
                separators.push_back(0);
                break;
            case ']':
            case '}':
                if (!separators.empty()) separators.pop_back();
                break;
            case ',':
                if (!separators.empty() && ++separators.back() >= kMaxJsonElements) return false;
                break;
            default:
                break;
        }
    }
    return true;
}

namespace {

void append_json_string(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Text that is not UTF-8 would make a file that no reader takes; its bad bytes are
    // written as U+FFFD instead.
    std::string repaired;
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

void append_integer(auto value, std::string& out) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void newline_indent(unsigned depth, std::string& out) {
    out.push_back('\n');
    out.append(2 * static_cast<std::size_t>(depth), ' ');
}

// `pretty` lays containers out over lines, one member per line; compact text has no blank.
void write_value(const Json& value, bool pretty, unsigned depth, std::string& out) {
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
            append_json_float(value.get<double>(), out);
            return;
        case Json::value_t::string:
            append_json_string(value.get_ref<const Json::string_t&>(), out);
            return;
        case Json::value_t::array:
        case Json::value_t::object: {
            const bool is_object = value.is_object();
            out.push_back(is_object ? '{' : '[');
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                if (pretty) newline_indent(depth + 1, out);
                if (is_object) {
                    append_json_string(it.key(), out);
                    out += pretty ? ": " : ":";
                }
                write_value(*it, pretty, depth + 1, out);
            }
            if (pretty && !value.empty()) newline_indent(depth, out);
            out.push_back(is_object ? '}' : ']');
            return;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            break;
    }
    internal_fault("json_text: value kind that JSON text cannot hold");
}

}  // namespace

std::optional<Json> parse_json_text(std::string_view text) {
    // The library would skip a byte-order mark by itself.
    if (text.starts_with("\xEF\xBB\xBF") || !within_json_bounds(text)) return std::nullopt;
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

void write_json_pretty(const Json& value, std::string& out) {
    write_value(value, true, 0, out);
}

void write_json_compact(const Json& value, std::string& out) {
    write_value(value, false, 0, out);
}

void append_json_float(double value, std::string& out) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[40];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, result.ptr);  // "-d.ddde+XX"
    if (text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    std::string digits(1, text.front());
    if (e > 1) digits.append(text.substr(2, e - 2));
    int exponent = 0;
    std::string_view exponent_text = text.substr(e + 1);
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    if (exponent < -5 || exponent > 15) {
        out.push_back(digits.front());
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        append_integer(exponent, out);
    } else if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        const auto whole = static_cast<std::size_t>(exponent) + 1;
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

}  // namespace tessivo::accounts
