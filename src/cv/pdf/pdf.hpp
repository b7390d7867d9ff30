#pragma once
// The text layer of a PDF attachment: its first three pages walked to text, or why the document
// cannot be read (encrypted, or damaged).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "cv/pdf/document.hpp"

namespace tessivo::cv::pdf {

inline constexpr size_t kTextPages = 3;

// The texts of the first pages in page order, joined with "\n" (a page without text adds an
// empty entry). A failure on any of those pages makes the whole document damaged. Each page's
// text is cut after kMaxTextChars characters, which the CV reader keeps at most. What it decodes
// is charged on `memory` (see load_pdf_document); a charge refused makes the document damaged.
std::expected<std::string, PdfTextError> pdf_to_text(std::string_view bytes,
                                                     MemoryGate::Account* memory = nullptr);

}  // namespace tessivo::cv::pdf
