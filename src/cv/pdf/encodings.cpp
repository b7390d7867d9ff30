/*
 * Builds the 256-entry tables of the built-in named encodings, turns glyph names into text, and
 * reads /Differences arrays. A glyph name is looked up in the sorted glyph table, else spelled
 * component by component by the "uni" and "u" rules. read_differences follows the array through
 * references, takes its element count from an optional budget, then walks it with a running code
 * position that integers set and other elements advance. Names become glyph text, reals become
 * Python-style decimal text, and other kinds become fixed labels. The result is per-code text plus
 * the set of codes written, which apply_to copies into a table.
 */
#include "cv/pdf/encodings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "cv/pdf/codepoints.hpp"
#include "cv/pdf/document.hpp"
#include "cv/pdf/font_tables.hpp"

namespace tessivo::cv::pdf {
namespace {

// The position takes any int64 from the file and is then incremented, so 128 bits keep the
// increment after the largest int64 from overflowing.
__extension__ using Int128 = __int128;

// Widens each byte to one code point; here it is only given ASCII text built by this file.
std::u32string ascii_text(std::string_view s) {
    return {s.begin(), s.end()};
}

// The shortest decimal text that reads back as the same double, laid out as Python's repr.
std::u32string real_text(double v) {
    if (std::isnan(v)) return U"nan";
    if (std::isinf(v)) return v < 0 ? U"-inf" : U"inf";
    char buf[64];
    // With a format but no precision, to_chars gives the shortest digits that read back as the
    // same double.
    const auto done = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(done.ptr - buf));
    // sci is "[-]d[.ddd]e[+-]xx": split it into sign, digits and the decimal exponent.
    const bool negative = sci.front() == '-';
    const size_t e_at = sci.find('e');
    std::string digits;
    // Collects the significant digits without the point: "1.25e+02" gives "125" with exponent 2.
    for (const char c : sci.substr(negative ? 1 : 0, e_at - (negative ? 1 : 0))) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    // A '+' is skipped because from_chars does not accept it; a '-' is left for from_chars to read
    // as the sign.
    std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    exponent);
    // Built by appending: GCC 12 warns falsely about operator+ chains here (-Wrestrict).
    std::string out;
    if (negative) out.push_back('-');
    // Exponents below -4 or from 16 up keep scientific form with at least two exponent digits, so
    // 1e16 gives "1e+16" and 1.5e-05 gives "1.5e-05".
    if (exponent < -4 || exponent >= 16) {
        out.append(digits, 0, 1);
        if (digits.size() > 1) out.append(".").append(digits, 1);
        out.append(exponent < 0 ? "e-" : "e+");
        const int magnitude = std::abs(exponent);
        if (magnitude < 10) out.push_back('0');
        out.append(std::to_string(magnitude));
    } else if (exponent < 0) {
        // Small values are padded after "0.": digits "125" with exponent -3 give "0.00125".
        out.append("0.").append(static_cast<size_t>(-exponent - 1), '0').append(digits);
    } else {
        // point is how many digits lie before the decimal point: "125" with exponent 2 gives
        // "125.0", with exponent 1 gives "12.5", and "1" with exponent 2 is padded to "100.0".
        const auto point = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= point) {
            out.append(digits).append(point - digits.size(), '0').append(".0");
        } else {
            out.append(digits, 0, point).append(".").append(digits, point);
        }
    }
    return ascii_text(out);
}

// A stable text for a /Differences element that is neither an integer, a name nor a real;
// such a value is never a glyph and only lands in the table.
std::u32string other_text(const Object& element) {
    switch (element.kind()) {
        case ObjectKind::String:
            return bytes_to_text(element.string().value_or(""));
        case ObjectKind::Boolean:
            return element.boolean().value_or(false) ? U"true" : U"false";
        case ObjectKind::Reference: {
            const ObjectId id = element.reference().value_or(ObjectId{});
            return ascii_text(std::to_string(id.number) + " " + std::to_string(id.generation) +
                              " R");
        }
        case ObjectKind::Array:
            return U"[array]";
        case ObjectKind::Dictionary:
            return U"<<dictionary>>";
        case ObjectKind::Stream:
            return U"stream";
        default:
            return U"null";
    }
}

}  // namespace

// Matches the name exactly with a linear search and gives each code a one-character text.
std::optional<FontEncoding::Table> encoding_table_by_name(std::string_view name) {
    for (const tables::NamedEncoding& encoding : tables::ENCODINGS) {
        if (encoding.name != name) continue;
        FontEncoding::Table table;
        for (size_t code = 0; code < 256; ++code) {
            table.entries[code] = std::u32string(1, encoding.code_points[code]);
        }
        return table;
    }
    return std::nullopt;
}

std::optional<std::u32string_view> glyph_to_text(std::string_view name) {
    const auto rows = tables::GLYPH_NAMES;
    // The binary search relies on GLYPH_NAMES being sorted by name in byte order; a row out of
    // order would be missed.
    const auto it = std::lower_bound(
        rows.begin(), rows.end(), name,
        [](const tables::GlyphName& row, std::string_view key) { return row.name < key; });
    if (it == rows.end() || it->name != name) return std::nullopt;
    return it->text;
}

namespace {

bool is_upper_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool is_hex(char c) {
    return is_upper_hex(c) || (c >= 'a' && c <= 'f');
}

char32_t hex_value(std::string_view digits) {
    char32_t value = 0;
    for (const char c : digits) {
        // OR-ing 0x20 folds 'A'-'F' to lower case. Callers check the characters with is_hex first.
        const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * 16 + static_cast<char32_t>(d);
    }
    return value;
}

bool is_surrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// One component of a glyph name: a name of the table, "uni" with groups of four hex digits, or
// "u" with four to six upper-case hex digits.
void append_component(std::string_view component, std::u32string& out) {
    if (const auto known = glyph_to_text(component)) {
        out.append(*known);
        return;
    }
    // "uni00410042" reads as the two groups 0041 and 0042. The groups are collected first so that
    // one surrogate drops the whole component.
    if (component.size() > 3 && component.starts_with("uni") && (component.size() - 3) % 4 == 0 &&
        std::all_of(component.begin() + 3, component.end(), is_hex)) {
        std::u32string points;
        for (size_t at = 3; at < component.size(); at += 4) {
            const char32_t c = hex_value(component.substr(at, 4));
            if (is_surrogate(c)) return;
            points.push_back(c);
        }
        out += points;
        return;
    }
    // Only upper-case hex is accepted here. "u1F600" gives U+1F600, while values above 0x10FFFF or
    // in the surrogate range add nothing.
    if (component.size() >= 5 && component.size() <= 7 && component.front() == 'u' &&
        std::all_of(component.begin() + 1, component.end(), is_upper_hex)) {
        const char32_t c = hex_value(component.substr(1));
        if (c <= 0x10FFFF && !is_surrogate(c)) out.push_back(c);
    }
}

// The WinAnsiEncoding character of a Type 3 glyph named by its code ("97", "a97", "c97", "C97").
std::optional<char32_t> numbered_glyph(std::string_view name) {
    // Only one leading letter is removed, so "a97" reads as 97. Names of more than three digits,
    // such as "0097", are rejected below.
    if (!name.empty() && (name.front() == 'a' || name.front() == 'c' || name.front() == 'C')) {
        name.remove_prefix(1);
    }
    if (name.empty() || name.size() > 3 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    int value = 0;
    std::from_chars(name.data(), name.data() + name.size(), value);
    if (value < 32 || value > 255) return std::nullopt;
    for (const tables::NamedEncoding& encoding : tables::ENCODINGS) {
        if (encoding.name == "WinAnsiEncoding") {
            return encoding.code_points[static_cast<size_t>(value)];
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::u32string> glyph_name_text(std::string_view name) {
    if (const auto known = glyph_to_text(name)) return std::u32string(*known);
    // "f_i.alt" gives the base "f_i" and the components "f" and "i". The loop runs once more after
    // the last '_', so the final component is always read. Components that spell nothing add
    // nothing, and an empty result gives nullopt.
    const std::string_view base = name.substr(0, name.find('.'));
    std::u32string out;
    size_t from = 0;
    while (from <= base.size()) {
        size_t end = base.find('_', from);
        if (end == std::string_view::npos) end = base.size();
        append_component(base.substr(from, end - from), out);
        from = end + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

void DifferencesEffect::apply_to(FontEncoding::Table& table) const {
    // Codes not in `named` keep whatever the table already held.
    for (size_t code = 0; code < texts.size(); ++code) {
        if (named.test(code)) table.entries[code] = texts[code];
    }
}

PdfResult<DifferencesEffect> read_differences(const Document& doc, const Object& differences,
                                              bool numbered_glyphs, size_t* budget) {
    const Object array = resolve_reference(doc, differences);
    DifferencesEffect effect;
    const size_t count = array.array_size();
    // The whole array is charged before any element is read. An overrun empties the budget, so
    // every later array charged on it fails as well. Anything that is not an array counts 0
    // elements.
    if (budget) {
        if (count > *budget) {
            *budget = 0;
            return std::unexpected(limit_error("Too many /Differences entries"));
        }
        *budget -= count;
    }
    Int128 position = 0;
    for (size_t i = 0; i < count; ++i) {
        const Object element = array.array_item(i);
        if (const auto value = element.integer()) {
            // An integer only moves the position; it may be negative or far outside 0-255.
            position = *value;
            continue;
        }
        // Positions past 255 store nothing but still advance, so a later integer is needed to come
        // back into range.
        if (position >= 256) {  // stores nothing
            ++position;
            continue;
        }
        // A negative position counts back from 256: -1 writes code 255. Anything below -256 fails
        // the whole read.
        const Int128 index = position < 0 ? position + 256 : position;
        if (index < 0) {
            return std::unexpected(
                PdfError{"list assignment index out of range", PdfErrorKind::Other});
        }
        std::u32string text;
        if (const std::optional<std::string> name = element.name()) {
            // A glyph name stands for the text it spells; one that spells nothing shows as
            // U+FFFD rather than as its name glued to the words around it.
            std::optional<char32_t> numbered;
            if (numbered_glyphs) numbered = numbered_glyph(*name);
            if (numbered) {
                text = std::u32string(1, *numbered);
            } else if (auto spelled = glyph_name_text(*name)) {
                text = std::move(*spelled);
            } else {
                text.assign(1, U'\uFFFD');
            }
        } else if (const auto real = element.real()) {
            text = real_text(*real);
        } else {
            text = other_text(element);
        }
        // A code named twice keeps the text of its later element.
        effect.texts[static_cast<size_t>(index)] = std::move(text);
        effect.named.set(static_cast<size_t>(index));
        ++position;
    }
    return effect;
}

PdfResult<NamedCodes> apply_differences(const Document& doc, const Object& differences,
                                        FontEncoding::Table& table, bool numbered_glyphs) {
    // No budget is passed here, so the array's length is not limited.
    auto effect = read_differences(doc, differences, numbered_glyphs);
    if (!effect) return std::unexpected(std::move(effect.error()));
    effect->apply_to(table);
    return effect->named;
}

}  // namespace tessivo::cv::pdf
