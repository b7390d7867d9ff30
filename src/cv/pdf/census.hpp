#pragma once
// How much PDF syntax the object reader could be made to parse, counted by a linear lexical pass
// of our own before the reader sees the bytes. The reader spends a few hundred bytes of memory on
// every object and array or dictionary element it parses, so a few kilobytes of compressed syntax
// could otherwise cost gigabytes.
//
// An item is one token the reader could turn into an object node: a number, a name, a keyword, a
// string, the opening of an array, dictionary or brace group. Closing delimiters are not items.

#include <cstddef>
#include <string_view>
#include <vector>

namespace tessivo::cv::pdf {

// The most items a document may hold in its file, and, separately, in all the object streams the
// reader unpacks for it together. Real CVs hold well under 100,000 (the largest Debian manual
// read in the tests, 2,415 pages, about 700,000 in its file); the reader's parse of 1,000,000
// items costs about 300 MB.
inline constexpr std::size_t MAX_PDF_SYNTAX_ITEMS = 1'000'000;

// A part of the file the census does not lex as syntax: stream data, a string's body, a comment.
struct ByteRange {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the last byte
};

struct FileCensus {
    // Items outside the opaque ranges, plus every "obj" inside them (a damaged file's
    // cross-reference table is rebuilt from such words), plus the entries a cross-reference
    // stream declares. Counting stops once it passes the limit it was given.
    std::size_t items = 0;
    // In file order, not overlapping. The reader parses nothing in them unless an object's
    // offset points there: the caller counts such a range with count_items_anywhere.
    std::vector<ByteRange> opaque;
};

// The census of a whole file. Stream data runs from the "stream" keyword outside any array or
// dictionary to the next "endstream" (or the end of the file).
FileCensus census_file(std::string_view bytes, std::size_t limit = MAX_PDF_SYNTAX_ITEMS);

// An upper bound of the items the reader could parse starting anywhere in `bytes` (strings and
// comments are lexed as syntax too): runs of regular characters plus opening delimiters.
// Counting stops once it passes `limit`. For decoded object streams and for opaque ranges that an
// object's offset points into.
std::size_t count_items_anywhere(std::string_view bytes, std::size_t limit = MAX_PDF_SYNTAX_ITEMS);

}  // namespace tessivo::cv::pdf
