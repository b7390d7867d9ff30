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

__extension__ using Int128 = __int128;

std::u32string ascii_text(std::string_view s) {
    return {s.begin(), s.end()};
}

// The shortest decimal text that reads back as the same double, laid out as Python's repr.
std::u32string real_text(double v) {
    if (std::isnan(v)) return U"nan";
    if (std::isinf(v)) return v < 0 ? U"-inf" : U"inf";
    char buf[64];
    const auto done = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(done.ptr - buf));
    // sci is "[-]d[.ddd]e[+-]xx": split it into sign, digits and the decimal exponent.
    const bool negative = sci.front() == '-';
    const size_t e_at = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(negative ? 1 : 0, e_at - (negative ? 1 : 0))) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    exponent);
    // Built by appending: GCC 12 warns falsely about operator+ chains here (-Wrestrict).
    std::string out;
    if (negative) out.push_back('-');
    if (exponent < -4 || exponent >= 16) {
        out.append(digits, 0, 1);
        if (digits.size() > 1) out.append(".").append(digits, 1);
        out.append(exponent < 0 ? "e-" : "e+");
        const int magnitude = std::abs(exponent);
        if (magnitude < 10) out.push_back('0');
        out.append(std::to_string(magnitude));
    } else if (exponent < 0) {
        out.append("0.").append(static_cast<size_t>(-exponent - 1), '0').append(digits);
    } else {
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
    const auto it = std::lower_bound(
        rows.begin(), rows.end(), name,
        [](const tables::GlyphName& row, std::string_view key) { return row.name < key; });
    if (it == rows.end() || it->name != name) return std::nullopt;
    return it->text;
}

PdfResult<void> apply_differences(const Document& doc, const Object& differences,
                                  FontEncoding::Table& table) {
    const Object array = resolve_reference(doc, differences);
    Int128 position = 0;
    const size_t count = array.array_size();
    for (size_t i = 0; i < count; ++i) {
        const Object element = array.array_item(i);
        if (const auto value = element.integer()) {
            position = *value;
            continue;
        }
        std::u32string text;
        std::optional<std::string> name = element.name();
        if (name) {
            text.push_back(U'/');
            text.append(bytes_to_text(*name));
        } else if (const auto real = element.real()) {
            text = real_text(*real);
        } else {
            text = other_text(element);
        }
        if (position < 256) {
            const Int128 index = position < 0 ? position + 256 : position;
            if (index < 0) {
                return std::unexpected(
                    PdfError{"list assignment index out of range", PdfErrorKind::Other});
            }
            const auto glyph = name ? glyph_to_text(*name) : std::nullopt;
            table.entries[static_cast<size_t>(index)] = glyph ? std::u32string(*glyph) : text;
        }
        ++position;
    }
    return {};
}

}  // namespace tessivo::cv::pdf
