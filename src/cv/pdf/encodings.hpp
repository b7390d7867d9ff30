#pragma once
// Simple-font encodings: the six built-in 256-entry tables by their PDF names, the glyph-name
// table, and the /Differences array of an encoding dictionary.

#include <bitset>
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

// Applies an encoding dictionary's /Differences value to a table; returns the codes it set. A
// glyph name that spells nothing gives U+FFFD. In a Type 3 font without ToUnicode
// (`numbered_glyphs`), a name of digits, optionally after "a", "c" or "C", whose value is 32-255
// stands for that WinAnsiEncoding character.
PdfResult<NamedCodes> apply_differences(const Document& doc, const Object& differences,
                                        FontEncoding::Table& table, bool numbered_glyphs = false);

}  // namespace tessivo::cv::pdf
