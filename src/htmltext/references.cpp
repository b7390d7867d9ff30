#include "htmltext/references.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

#include "htmltext.hpp"
#include "htmltext/named_references.hpp"
#include "pystr.hpp"

namespace tessivo::htmltext {
namespace {

// Any value above this one is as invalid as the first one past the Unicode range.
constexpr uint32_t kTooLarge = 0x110000;

// Numeric references to 0x80-0x9F name the windows-1252 characters of those bytes; the five
// bytes that windows-1252 leaves undefined stand for themselves.
constexpr char32_t kC1AsWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex_digit(char c) {
    return pystr::hex_digit_value(c) >= 0;
}

// The value of a numeric reference's name ("65", "x41"); kTooLarge for anything past U+10FFFF,
// however many digits follow.
uint32_t numeric_value(std::string_view name) {
    unsigned base = 10;
    if (!name.empty() && (name[0] == 'x' || name[0] == 'X')) {
        base = 16;
        name.remove_prefix(1);
    }
    uint32_t value = 0;
    for (char c : name) {
        value = value * base + static_cast<uint32_t>(pystr::hex_digit_value(c));
        if (value >= kTooLarge) return kTooLarge;
    }
    return value;
}

bool is_surrogate(uint32_t cp) {
    return cp >= 0xD800 && cp <= 0xDFFF;
}

// Code points that a reference in decoded text stands for nothing: controls other than tab, LF,
// FF and CR, the noncharacters U+FDD0-FDEF and the last two code points of every plane.
bool is_dropped(uint32_t cp) {
    return (cp >= 0x01 && cp <= 0x08) || cp == 0x0B || (cp >= 0x0E && cp <= 0x1F) || cp == 0x7F ||
           (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

void append_decoded_number(std::string& out, std::string_view name) {
    const uint32_t cp = numeric_value(name);
    if (cp == 0 || cp >= kTooLarge || is_surrogate(cp)) {
        pystr::append_utf8(out, pystr::kReplacementChar);
    } else if (cp >= 0x80 && cp <= 0x9F) {
        pystr::append_utf8(out, kC1AsWindows1252[cp - 0x80]);
    } else if (!is_dropped(cp)) {
        pystr::append_utf8(out, cp);
    }
}

std::optional<std::string_view> bisect(std::span<const NamedReference> table,
                                       std::string_view name) {
    auto it = std::ranges::lower_bound(table, name, {}, &NamedReference::name);
    if (it == table.end() || it->name != name) return std::nullopt;
    return it->text;
}

bool ends_named_body(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' ||
           c == ';';
}
bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The end of the reference that starts with the "&" at `amp`, or `amp` when none starts there.
// A body is "#" and decimal digits, "#x" and hexadecimal digits, or a name of up to 32
// characters; each may end with one ";".
size_t reference_end(std::string_view text, size_t amp) {
    const size_t n = text.size();
    size_t p = amp + 1;
    if (p < n && text[p] == '#') {
        ++p;
        if (p < n && is_ascii_digit(text[p])) {
            while (p < n && is_ascii_digit(text[p])) ++p;
        } else if (p + 1 < n && (text[p] == 'x' || text[p] == 'X') && is_hex_digit(text[p + 1])) {
            p += 2;
            while (p < n && is_hex_digit(text[p])) ++p;
        } else {
            return amp;  // "#" cannot start a name either
        }
    } else {
        size_t chars = 0;
        while (p < n && !ends_named_body(text[p])) {
            if (!is_continuation_byte(text[p]) && ++chars > 32) break;
            ++p;
        }
        if (chars == 0) return amp;
    }
    if (p < n && text[p] == ';') ++p;
    return p;
}

void append_named(std::string& out, std::string_view body) {
    if (auto text = lookup_named_entity(body)) {
        out += *text;
        return;
    }
    // The longest name that the body starts with, of at least two characters; the names are
    // ASCII, so only the ASCII head of the body can hold one.
    const size_t ascii_head = static_cast<size_t>(
        std::ranges::find_if(body, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) -
        body.begin());
    const size_t chars = static_cast<size_t>(
        std::ranges::count_if(body, [](char c) { return !is_continuation_byte(c); }));
    for (size_t x = std::min(chars - 1, ascii_head); x >= 2; --x) {
        if (auto text = lookup_named_entity(body.substr(0, x))) {
            out += *text;
            out += body.substr(x);
            return;
        }
    }
    out += '&';
    out += body;
}

}  // namespace

std::optional<std::string_view> lookup_named_entity(std::string_view name) {
    return bisect(NAMED_REFERENCES, name);
}

std::optional<std::string_view> lookup_reference_name(std::string_view name) {
    return bisect(REFERENCE_NAMES, name);
}

std::string decode_html_entities(std::string_view text) {
    size_t amp = text.find('&');
    if (amp == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    while (amp != std::string_view::npos) {
        const size_t end = reference_end(text, amp);
        if (end == amp) {
            amp = text.find('&', amp + 1);
            continue;
        }
        out.append(text.substr(copied, amp - copied));
        std::string_view body = text.substr(amp + 1, end - amp - 1);
        if (body[0] == '#') {
            body.remove_prefix(1);
            if (body.ends_with(';')) body.remove_suffix(1);
            append_decoded_number(out, body);
        } else {
            append_named(out, body);
        }
        copied = end;
        amp = text.find('&', end);
    }
    out.append(text.substr(copied));
    return out;
}

void append_char_ref(std::string& out, std::string_view name) {
    const uint32_t cp = numeric_value(name);
    if (cp >= kTooLarge || is_surrogate(cp)) {
        pystr::append_utf8(out, pystr::kReplacementChar);
    } else if (cp >= 0x80 && cp <= 0x9F) {
        pystr::append_utf8(out, kC1AsWindows1252[cp - 0x80]);
    } else {
        pystr::append_utf8(out, cp);
    }
}

}  // namespace tessivo::htmltext
