#pragma once
// Simple-font encodings: the six built-in 256-entry tables by their PDF names, the glyph-name
// table, and the /Differences array of an encoding dictionary.

#include <optional>
#include <string_view>

#include "cv/pdf/font.hpp"
#include "cv/pdf/pdf_error.hpp"

namespace tessivo::cv::pdf {

// A fresh table for "StandardEncoding", "WinAnsiEncoding", "MacRomanEncoding",
// "PDFDocEncoding", "Symbol" or "ZapfDingbats" (exact names); nullopt for any other name.
std::optional<FontEncoding::Table> encoding_table_by_name(std::string_view name);

// The text of a glyph name (without "/"); exact match, no rule for names the table lacks.
std::optional<std::u32string_view> glyph_to_text(std::string_view name);

// Applies an encoding dictionary's /Differences value to a table.
PdfResult<void> apply_differences(const Document& doc, const Object& differences,
                                  FontEncoding::Table& table);

}  // namespace tessivo::cv::pdf
