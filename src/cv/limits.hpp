#pragma once
// The bounds that every CV reader shares: how large an attachment may be and how much of its
// text the matcher gets.

#include <cstddef>

namespace tessivo::cv {

// A PDF, DOCX or plain-text attachment (and a DOCX document part) longer than this many bytes
// is not read; exactly this many still is.
inline constexpr size_t CV_FILE_SIZE_LIMIT = size_t{15} * 1024 * 1024;

// The text of one document is cut to this many characters (code points).
inline constexpr size_t CV_TEXT_CHAR_LIMIT = 20'000;

// A PDF whose trimmed text has fewer characters than this has the images of its first pages read
// by OCR, when OCR is on.
inline constexpr size_t OCR_FALLBACK_THRESHOLD = 50;
inline constexpr size_t OCR_FALLBACK_PAGES = 3;
// How far up the page tree the image search looks for a page's inherited resources.
inline constexpr int MAX_RESOURCE_ANCESTORS = 63;
// The most distinct pictures of one PDF that are recognised.
inline constexpr size_t MAX_OCR_IMAGES_PER_PDF = 32;

// The joined CV text of one message keeps at most this many bytes (a hundred CVs of 20,000
// letters): a message of many attachments does not make a text without end. With the copies
// the matcher makes of it, the text stays within one text account of the memory gate
// (kTextAccountLimit).
inline constexpr size_t MAX_CV_JOINED_BYTES = 2'000'000;

}  // namespace tessivo::cv
