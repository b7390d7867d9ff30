#pragma once
// What it would cost the object reader to rebuild a damaged file's cross-reference table, and
// whether a table it has read names its objects where they are.
//
// When the table cannot be read, or an entry's offset does not hold its object, the reader
// rebuilds the table: it reads a token at the start of every line of the file and keeps the lines
// that begin with "N G obj". A token read skips white space and comments across line ends, so a
// run of k comment or blank lines costs it about k * k / 2 lines; and every line that begins with
// "trailer" makes it parse the object after it, until one of them is a dictionary. One linear
// pass of ours predicts that work before the reader is allowed to do it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessivo::cv::pdf {

// The most work, in bytes read as predicted by rebuild_work, that the reader may spend on
// rebuilding one file's table: about a second at the tokenizer's 130 MB/s (release build on a
// shared machine). A real file of 15 MB needs two or three times its size.
inline constexpr std::size_t MAX_XREF_REBUILD_WORK = std::size_t{128} << 20;

// A byte of an object parsed after "trailer" costs the reader about 50 times a byte it skips.
inline constexpr std::size_t kTrailerParseWeight = 64;

// The bytes the reader would read to rebuild the table of `bytes` (objects parsed after "trailer"
// counted kTrailerParseWeight times). Never below what the reader reads; counting stops once the
// work passes `limit`, with a result above it.
std::size_t rebuild_work(std::string_view bytes, std::size_t limit = MAX_XREF_REBUILD_WORK);

// The most bytes of white space and comments that checking one file's table may skip in front of
// its objects' headers (an entry normally points at the object number itself).
inline constexpr std::size_t MAX_HEADER_SKIP = std::size_t{1} << 20;

// True when the object `number` `generation` begins at `offset` as the reader checks it before it
// reads the object: white space and comments, then the integers of its number and generation and
// the keyword "obj". What is skipped is taken from `skip_budget`; once that is spent, the answer
// is false.
bool holds_object_header(std::string_view bytes, std::size_t offset, int64_t number,
                         int64_t generation, std::size_t& skip_budget);

}  // namespace tessivo::cv::pdf
