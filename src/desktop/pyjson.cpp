#include "desktop/pyjson.hpp"

#include <charconv>
#include <cmath>

#include "error.hpp"

namespace tessivo::desktop {
namespace {

using Json = nlohmann::ordered_json;

void append_integer(auto value, std::string& out) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Python's float repr: the shortest digits that read back, positional for decimal exponents
// -4 to 15, else exponent form; the exponent is written without "+" and leading zeros.
void append_float(double value, std::string& out) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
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
    const size_t e = text.find('e');
    std::string digits(1, text.front());
    if (e > 1) digits.append(text.substr(2, e - 2));
    std::string_view exponent_text = text.substr(e + 1);
    const bool negative_exponent = exponent_text.front() == '-';
    exponent_text.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    if (negative_exponent) exponent = -exponent;

    if (exponent < -4 || exponent >= 16) {
        out.push_back(digits.front());
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        append_integer(exponent, out);
    } else if (exponent < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        const auto whole = static_cast<size_t>(exponent) + 1;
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

}  // namespace

void write_json_py(const Json& value, unsigned depth, std::string& out) {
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
            append_float(value.get<double>(), out);
            return;
        case Json::value_t::string:
            escape_json_ascii(value.get_ref<const Json::string_t&>(), out);
            return;
        case Json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                write_newline_indent(depth + 1, out);
                write_json_py(element, depth + 1, out);
            }
            write_newline_indent(depth, out);
            out.push_back(']');
            return;
        }
        case Json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out.push_back(',');
                first = false;
                write_newline_indent(depth + 1, out);
                escape_json_ascii(key, out);
                out += ": ";
                write_json_py(member, depth + 1, out);
            }
            write_newline_indent(depth, out);
            out.push_back('}');
            return;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            break;
    }
    internal_fault("pyjson: value kind that JSON text cannot hold");
}

void escape_json_ascii(std::string_view text, std::string& out) {
    // The library's ASCII-only escaping is Python's: the short escapes for " \ \b \t \n \f \r,
    // lower-case \u00XX for other controls and DEL, surrogate pairs above U+FFFF. Bytes that
    // are not UTF-8 become \ufffd rather than an exception.
    out += Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

void write_newline_indent(unsigned depth, std::string& out) {
    out.push_back('\n');
    out.append(2 * static_cast<size_t>(depth), ' ');
}

}  // namespace tessivo::desktop
