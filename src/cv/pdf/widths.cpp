/*
 * Reads the glyph widths a font dictionary gives and the flags of its font descriptor, then
 * derives a default width and a space width from them. read_font_widths sends any font whose
 * /Subtype is not one of four simple names to cid_widths, which walks each descendant's /W through
 * w_array. Simple fonts take /Widths through simple_widths or, lacking it, the core-font table
 * looked up through the encoding. Both paths get their flags from font_descriptor_info. A false or
 * nullopt result marks the font unusable, while an error result fails the whole read;
 * default_widths then works on the FontWidths produced.
 */
#include "cv/pdf/widths.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cv/pdf/encodings.hpp"
#include "cv/pdf/font_tables.hpp"

namespace tessivo::cv::pdf {
namespace {

__extension__ using Int128 = __int128;

// Highest Unicode code point; codes from /Widths and /W become char32_t keys only within 0 to this
// value.
constexpr Int128 kMaxCodePoint = 0x10FFFF;
// Truncated reals beyond this are all alike here: any of them fails the code range test.
constexpr double kTruncationBound = 0x1p100;

PdfError limit_error(const char* message) {
    return PdfError{message, PdfErrorKind::Limit};
}

PdfError other_error(const char* message) {
    return PdfError{message, PdfErrorKind::Other};
}

// nullopt only when the key is absent; a present key is resolved whatever kind of object it turns
// out to be.
std::optional<Object> dict_get_resolved(const Document& doc, const Dictionary& dict,
                                        std::string_view key) {
    const auto value = dict.find(key);
    if (!value) return std::nullopt;
    return resolve_reference(doc, *value);
}

// An integer, or a real truncated toward zero; nullopt for anything else.
PdfResult<std::optional<Int128>> truncated(const Object& value) {
    // Integers pass through unchanged; a real is cut toward zero, so 3.9 gives 3 and -2.7 gives
    // -2.
    if (const auto i = value.integer()) return std::optional<Int128>(*i);
    const auto r = value.real();
    if (!r) return std::optional<Int128>();
    // NaN and infinity have no integer to truncate to, so they fail the whole read instead of only
    // making the font unusable.
    if (std::isnan(*r)) {
        return std::unexpected(other_error("ValueError: cannot convert float NaN to integer"));
    }
    if (std::isinf(*r)) {
        return std::unexpected(
            other_error("OverflowError: cannot convert float infinity to integer"));
    }
    // Clamping to plus or minus 2^100 keeps the cast to Int128 defined: 1e300 becomes 2^100, which
    // in_code_range then rejects.
    return std::optional<Int128>(
        static_cast<Int128>(std::clamp(std::trunc(*r), -kTruncationBound, kTruncationBound)));
}

bool is_number(const Object& value) {
    return value.kind() == ObjectKind::Integer || value.kind() == ObjectKind::Real;
}

bool in_code_range(Int128 code) {
    return code >= 0 && code <= kMaxCodePoint;
}

// Linear search that compares each table name with the base font one character at a time, widened
// to char32_t; only an exact match of equal length counts.
const tables::CoreFont* core_font(std::u32string_view base_font) {
    for (const tables::CoreFont& row : tables::CORE_FONTS) {
        if (std::equal(row.name.begin(), row.name.end(), base_font.begin(), base_font.end(),
                       [](char a, char32_t b) { return static_cast<char32_t>(a) == b; })) {
            return &row;
        }
    }
    return nullptr;
}

std::optional<uint16_t> core_width(const tables::CoreFont& row, char32_t c) {
    // Binary search: row.widths must be sorted by ascending code for lower_bound to find an entry.
    const auto it =
        std::lower_bound(row.widths.begin(), row.widths.end(), c,
                         [](const tables::CoreWidth& w, char32_t key) { return w.code < key; });
    if (it == row.widths.end() || it->code != c) return std::nullopt;
    return it->width;
}

// /Widths from /FirstChar on. False: the font is unusable.
PdfResult<bool> simple_widths(const Document& doc, const Dictionary& font, WidthMap& widths) {
    // find is dereferenced unchecked; read_font_widths calls this only after
    // font.contains("Widths").
    const Object array = resolve_reference(doc, *font.find("Widths"));
    if (!array.is_array()) return false;
    const size_t count = array.array_size();
    // More than 256 entries are refused before any element is resolved.
    if (count > kMaxSimpleWidths) return std::unexpected(limit_error("Too many character widths"));
    Int128 first = 0;
    // A missing /FirstChar starts at code 0; one that is present but not an integer makes the font
    // unusable.
    if (const auto first_char = dict_get_resolved(doc, font, "FirstChar")) {
        const auto value = first_char->integer();
        if (!value) return false;
        first = *value;
    }
    for (size_t n = 0; n < count; ++n) {
        const Object element = resolve_reference(doc, array.array_item(n));
        // A name in the array is an error, while any other non-number only makes the font
        // unusable.
        if (element.kind() == ObjectKind::Name) {
            return std::unexpected(other_error("invalid literal for int()"));
        }
        auto value = truncated(element);
        if (!value) return std::unexpected(std::move(value.error()));
        if (!*value) return false;
        // Example: /FirstChar 32 with [250 333] stores 250 for code 32 and 333 for code 33; a real
        // width such as 250.7 is stored as 250.
        const Int128 code = first + static_cast<Int128>(n);
        // A negative /FirstChar, or a run reaching past 0x10FFFF, fails here after the earlier
        // widths have already been set.
        if (!in_code_range(code)) return std::unexpected(other_error("chr() arg not in range"));
        widths.set(static_cast<char32_t>(code), static_cast<double>(**value));
    }
    return true;
}

// Widths of the CIDs first..last, or of a list starting at first; counts toward both the
// descendant's and the font's budget before anything is stored.
PdfResult<void> count_cids(Int128 count, size_t& descendant_count, size_t& font_count) {
    // The count is checked against the per-range cap, then added to both running totals, and the
    // call fails if either total passes its cap; callers store a range's widths only after this
    // returns.
    if (count > kMaxCidRange) return std::unexpected(limit_error("CID width range too large"));
    descendant_count += static_cast<size_t>(count);
    font_count += static_cast<size_t>(count);
    if (descendant_count > kMaxDescendantWidths || font_count > kMaxFontWidths) {
        return std::unexpected(limit_error("Too many character widths"));
    }
    return {};
}

// One descendant font's /W array.
PdfResult<void> w_array(const Document& doc, const Object& w, WidthMap& widths,
                        size_t& font_count) {
    const std::vector<Object> items = w.array_items();
    // Reading past the end gives a null Object, so a lone number at the end sees neither a list
    // nor numbers after it and is dropped.
    const auto item = [&](size_t i) {
        return i < items.size() ? resolve_reference(doc, items[i]) : Object();
    };
    size_t descendant_count = 0;
    // How many following items the last entry used up: 1 for a list form, 2 for a range form.
    size_t skip = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (skip > 0) {
            --skip;
            continue;
        }
        auto first = truncated(item(i));
        if (!first) return std::unexpected(std::move(first.error()));
        // A non-number where a first CID is expected is skipped on its own, and the scan resumes
        // at the next item.
        if (!*first) continue;
        const Int128 f = **first;
        const Object next = item(i + 1);
        // List form "f [w1 w2 ...]": [1 [500 600]] sets CIDs 1 and 2; a list element that is not a
        // number leaves its CID unset but still takes its slot.
        if (next.is_array()) {
            const size_t count = next.array_size();
            if (auto r = count_cids(static_cast<Int128>(count), descendant_count, font_count); !r) {
                return r;
            }
            for (size_t k = 0; k < count; ++k) {
                const Int128 code = f + static_cast<Int128>(k);
                if (!in_code_range(code)) {
                    return std::unexpected(other_error("chr() arg not in range"));
                }
                if (const auto width = resolve_reference(doc, next.array_item(k)).number()) {
                    widths.set(static_cast<char32_t>(code), *width);
                }
            }
            skip = 1;
            continue;
        }
        const Object third = item(i + 2);
        // Range form "f l w": if either of the next two items is not a number, only f is dropped
        // and the scan goes on with the item after it.
        if (!is_number(next) || !is_number(third)) continue;
        auto last = truncated(next);
        if (!last) return std::unexpected(std::move(last.error()));
        const Int128 l = **last;
        const double width = third.number().value_or(0.0);
        // Example: [10 12 700] gives a count of 12 + 1 - 10 = 3 and sets CIDs 10 to 12 to 700; l =
        // f - 1 gives a count of 0 and sets nothing.
        const Int128 count = l + 1 - f;
        if (count < 0) return std::unexpected(limit_error("Invalid CID width range"));
        if (auto r = count_cids(count, descendant_count, font_count); !r) return r;
        // Checking the two ends is enough because the run is contiguous; an empty run skips the
        // check.
        if (count > 0 && (!in_code_range(f) || !in_code_range(l))) {
            return std::unexpected(other_error("chr() arg not in range"));
        }
        for (Int128 code = f; code <= l; ++code) widths.set(static_cast<char32_t>(code), width);
        skip = 2;
    }
    return {};
}

// The widths of a composite font's descendant fonts. False: the font is unusable.
PdfResult<bool> cid_widths(const Document& doc, const Dictionary& font, FontWidths& out) {
    const auto descendants = font.find("DescendantFonts");
    // Every font whose subtype is not simple lands here, so a dictionary without /DescendantFonts
    // is an error, not merely unusable.
    if (!descendants) return std::unexpected(other_error("KeyError: /DescendantFonts"));
    const Object array = resolve_reference(doc, *descendants);
    if (!array.is_array()) return false;
    // Shared by all descendants so that kMaxFontWidths bounds their sum, while w_array keeps its
    // own count for each descendant.
    size_t font_count = 0;
    const size_t count = array.array_size();
    for (size_t n = 0; n < count; ++n) {
        const auto descendant = resolve_reference(doc, array.array_item(n)).dictionary();
        if (!descendant) return false;
        if (const auto w = dict_get_resolved(doc, *descendant, "W")) {
            if (!w->is_array()) return false;
            if (auto r = w_array(doc, *w, out.widths, font_count); !r) {
                return std::unexpected(std::move(r.error()));
            }
        }
        // Each descendant with /DW overwrites default_width, and every descendant overwrites
        // flags, so the last one listed decides both.
        if (const auto dw = dict_get_resolved(doc, *descendant, "DW")) {
            out.default_width = dw->number();
        }
        if (const auto descriptor = dict_get_resolved(doc, *descendant, "FontDescriptor")) {
            auto flags = font_descriptor_info(doc, *descriptor);
            if (!flags) return std::unexpected(std::move(flags.error()));
            if (!*flags) return false;
            out.flags = **flags;
        } else {
            out.flags = FontFlags{};
        }
    }
    return true;
}

// A Type 3 font without ToUnicode whose glyph procedures carry names that are no glyph names:
// its codes say nothing, so no width of it is read.
bool opaque_type3(const Document& doc, const Dictionary& font, std::u32string_view subtype) {
    // Needs a Type3 subtype and no /ToUnicode; a missing or non-dictionary /CharProcs keeps the
    // widths, and one key unknown to glyph_to_text is enough to make the font opaque.
    if (subtype != U"Type3" || font.contains("ToUnicode")) return false;
    const auto procs = dict_get_resolved(doc, font, "CharProcs");
    const auto procs_dict = procs ? procs->dictionary() : std::nullopt;
    if (!procs_dict) return false;
    for (const std::string& key : procs_dict->keys()) {
        if (!glyph_to_text(key)) return true;
    }
    return false;
}

// Tests the /Subtype object itself as a name; a /Subtype written as a string is therefore not
// simple.
bool is_simple_subtype(const Object& subtype) {
    return subtype.is_name("Type1") || subtype.is_name("MMType1") || subtype.is_name("TrueType") ||
           subtype.is_name("Type3");
}

}  // namespace

PdfResult<std::optional<FontFlags>> font_descriptor_info(const Document& doc,
                                                         const Object& descriptor) {
    // An array in place of a descriptor gives the default flags (32, valid) with no further
    // checks.
    if (descriptor.is_array()) return std::optional<FontFlags>(FontFlags{});
    const auto dict = descriptor.dictionary_or_stream_dictionary();
    if (!dict) return std::nullopt;
    // Counts which of the three program keys are present; any two together fail the read with a
    // Read error.
    const int programs = static_cast<int>(dict->contains("FontFile")) +
                         static_cast<int>(dict->contains("FontFile2")) +
                         static_cast<int>(dict->contains("FontFile3"));
    if (programs > 1) {
        return std::unexpected(PdfError{"More than one /FontFile found", PdfErrorKind::Read});
    }
    const auto flags = dict_get_resolved(doc, *dict, "Flags");
    if (!flags) return std::optional<FontFlags>(FontFlags{});
    if (const auto value = flags->integer()) return std::optional<FontFlags>(FontFlags{*value});
    // A /Flags that is present but not an integer gives invalid flags, which matter only if
    // default_widths asks for the fixed-pitch bit.
    return std::optional<FontFlags>(FontFlags{32, false});
}

PdfResult<std::optional<FontWidths>> read_font_widths(const Document& doc, const Dictionary& font,
                                                      const FontEncoding& encoding,
                                                      std::u32string_view base_font,
                                                      std::u32string_view subtype) {
    FontWidths out;
    // Decided by the dictionary's own /Subtype; a missing one becomes a null Object and takes the
    // composite path.
    const Object subtype_object = dict_get_resolved(doc, font, "Subtype").value_or(Object());
    if (!is_simple_subtype(subtype_object)) {
        auto done = cid_widths(doc, font, out);
        if (!done) return std::unexpected(std::move(done.error()));
        if (!*done) return std::nullopt;
        return out;
    }
    // An opaque Type 3 font gets empty widths and default flags, and its descriptor is not read.
    if (opaque_type3(doc, font, subtype)) return out;

    // Set only when /Widths is absent and the base font is in the core table; its flags then serve
    // as the fallback below.
    const tables::CoreFont* core = nullptr;
    if (font.contains("Widths")) {
        auto done = simple_widths(doc, font, out.widths);
        if (!done) return std::unexpected(std::move(done.error()));
        if (!*done) return std::nullopt;
    } else if ((core = core_font(base_font))) {
        const FontEncoding::Table* table = encoding.table();
        // Each code 0 to 255 is mapped to a character through the encoding table if there is one,
        // skipping entries that are not exactly one character, or else used as the character
        // itself; the core width of that character is stored under the code.
        for (char32_t code = 0; code < 256; ++code) {
            char32_t c = code;
            if (table) {
                const std::u32string& entry = table->entries[code];
                if (entry.size() != 1) continue;
                c = entry[0];
            }
            if (const auto width = core_width(*core, c)) out.widths.set(code, *width);
        }
    }

    if (const auto descriptor = dict_get_resolved(doc, font, "FontDescriptor")) {
        // /MissingWidth is read only from a plain dictionary and kept only if it is a number; the
        // flags are taken from the descriptor whatever its kind.
        if (const auto dict = descriptor->dictionary()) {
            if (const auto missing = dict_get_resolved(doc, *dict, "MissingWidth")) {
                if (const auto value = missing->number()) out.default_width = *value;
            }
        }
        auto flags = font_descriptor_info(doc, *descriptor);
        if (!flags) return std::unexpected(std::move(flags.error()));
        if (!*flags) return std::nullopt;
        out.flags = **flags;
    } else if (font.contains("FontBBox")) {
        out.flags = FontFlags{};
    } else {
        out.flags = FontFlags{core ? core->flags : 32};
    }
    return out;
}

std::optional<DefaultWidths> default_widths(const FontWidths& widths,
                                            std::u32string_view space_key) {
    std::optional<double> space;
    // The space width is looked up only for a one-character space key; a missing or zero width
    // counts as no space.
    if (space_key.size() == 1) space = widths.widths.find(space_key[0]);
    const bool has_space = space && *space != 0.0;
    // Asking for the fixed-pitch bit of invalid flags makes the font unusable.
    const auto fixed_pitch = [&]() -> std::optional<bool> {
        // The flags are read only on the branches that need the fixed-pitch bit, so invalid flags
        // make the font unusable only there.
        if (!widths.flags.valid) return std::nullopt;
        return (widths.flags.value & 1) != 0;
    };

    // The first rule that applies sets the default width: a nonzero /MissingWidth or /DW; 500 when
    // nothing at all was read; a value from the space width; or else the floored mean of the
    // positive widths.
    double default_width = 0.0;
    if (widths.default_width && *widths.default_width != 0.0) {
        default_width = *widths.default_width;
    } else if (widths.widths.empty() && !widths.default_width) {
        default_width = 500.0;
    } else if (has_space) {
        const auto fixed = fixed_pitch();
        if (!fixed) return std::nullopt;
        // Example: a proportional font whose space is 250 gets a default of 500; a fixed-pitch one
        // gets 250.
        default_width = *fixed ? *space : std::trunc(*space * 2);
    } else {
        double sum = 0.0;
        size_t count = 0;
        for (const auto& [code, width] : widths.widths.entries()) {
            if (width > 0) {
                sum += width;
                ++count;
            }
        }
        // Example: widths 600, 400 and 0 give floor(1000 / 2) = 500; when no width is positive the
        // default is 500.
        default_width = count == 0 ? 500.0 : std::floor(sum / static_cast<double>(count));
    }

    if (has_space) return DefaultWidths{default_width, *space};
    const auto fixed = fixed_pitch();
    if (!fixed) return std::nullopt;
    // Without a space width, a fixed-pitch font's space is its default width, and a proportional
    // font's space is half of it, floored: a default of 500 gives 250.
    return DefaultWidths{default_width, *fixed ? default_width : std::floor(default_width * 0.5)};
}

}  // namespace tessivo::cv::pdf
