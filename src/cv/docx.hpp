#pragma once
// The body text of a Word document (.docx): the paragraphs of its main document part.

#include <string>
#include <string_view>

#include "error.hpp"

namespace tessivo::cv {

// The non-blank paragraphs of "word/document.xml" in the order they start, joined with "\n".
// A paragraph holds the text that stands directly inside its text elements, before their first
// child element, and a tab or line break of a run as a tab or a line feed; a paragraph nested in
// another counts in both. Gathering stops with the paragraph that takes the kept characters
// past CV_TEXT_CHAR_LIMIT, which may be cut there.
// Fails on a damaged or encrypted archive, a part that is missing, compressed by another
// method than deflate or declared longer than CV_FILE_SIZE_LIMIT, on XML that is not
// well-formed UTF-8, and on markup that would hold the XML reader in more than linear time
// (far more attributes or namespace declarations than Word writes, attribute defaults in a
// document type).
Result<std::string> docx_to_text(std::string_view bytes);

}  // namespace tessivo::cv
