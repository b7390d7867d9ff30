#pragma once
// The bounds that every CV reader shares: how large an attachment may be and how much of its
// text the matcher gets.

#include <cstddef>

namespace tessivo::cv {

// A PDF, DOCX or plain-text attachment (and a DOCX document part) longer than this many bytes
// is not read; exactly this many still is.
inline constexpr size_t CV_FILE_SIZE_LIMIT = 15 * 1024 * 1024;

// The text of one document is cut to this many characters (code points).
inline constexpr size_t CV_TEXT_CHAR_LIMIT = 20'000;

}  // namespace tessivo::cv
