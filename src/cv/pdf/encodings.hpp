#pragma once
// Simple-font encodings: the six built-in 256-entry tables by their PDF names, the glyph-name
// table, and the /Differences array of an encoding dictionary.

#include <array>
#include <bitset>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cv/pdf/font.hpp"
#include "cv/pdf/pdf_error.hpp"

namespace tessivo::cv::pdf {

// A fresh table for "StandardEncoding", "WinAnsiEncoding", "MacRomanEncoding",
// "PDFDocEncoding", "Symbol" or "ZapfDingbats" (exact names); nullopt for any other name.
std::optional<FontEncoding::Table> encoding_table_by_name(std::string_view name);

// The text of a glyph name (without "/") in the table; exact match, no rule for other names.
std::optional<std::u32string_view> glyph_to_text(std::string_view name);

// The text of any glyph name: the table's, else what the name spells by the Adobe Glyph List's
// rules (the part before the first "." split at "_", each component a name of the table,
// "uni" with groups of four hex digits, or "u" with four to six); nullopt when it spells nothing.
std::optional<std::u32string> glyph_name_text(std::string_view name);

// The codes an encoding's /Differences named.
using NamedCodes = std::bitset<256>;

// What a /Differences array sets: for each code it names, the text it gives that code last.
struct DifferencesEffect {
    std::array<std::u32string, 256> texts;  // meaningful for the codes in `named`
    NamedCodes named;

    void apply_to(FontEncoding::Table& table) const;
};

// The elements of /Differences arrays one document may read, over all its fonts (an array that
// several fonts share counts once). A real font sets at most 256 codes, in an array of at most
// 512 elements (a name per code, an integer before each run); this is 512 such arrays, far more
// than the fonts of three pages use, and reading it takes milliseconds.
inline constexpr size_t kMaxDifferencesEntries = 262'144;

// What an encoding dictionary's /Differences value (followed through references) sets. A glyph
// name that spells nothing gives U+FFFD. In a Type 3 font without ToUnicode (`numbered_glyphs`),
// a name of digits, optionally after "a", "c" or "C", whose value is 32-255 stands for that
// WinAnsiEncoding character. With `budget`, the array's elements are taken from it before they
// are read: an array longer than what is left fails with "Too many /Differences entries" (Limit).
PdfResult<DifferencesEffect> read_differences(const Document& doc, const Object& differences,
                                              bool numbered_glyphs = false,
                                              size_t* budget = nullptr);

// read_differences applied to a table; returns the codes it set.
PdfResult<NamedCodes> apply_differences(const Document& doc, const Object& differences,
                                        FontEncoding::Table& table, bool numbered_glyphs = false);

}  // namespace tessivo::cv::pdf
