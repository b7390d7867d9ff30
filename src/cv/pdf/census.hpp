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
// reader unpacks for it together. Real CVs hold well under 100,000: the largest Debian manual read
// in the tests (2,415 pages, 6.5 MB) has about 96,000 in its file, and reading its first three
// pages unpacks a few of its object streams. The reader's parse of 1,000,000 items costs about
// 300 MB, so a document stays below about 600 MB however its syntax is split.
inline constexpr std::size_t MAX_PDF_SYNTAX_ITEMS = 1'000'000;

// A part of the file the census does not lex as syntax: stream data, a string's body, a comment.
struct ByteRange {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the last byte
};

// A stream stored without a filter that has /N and /First: the offset of its object ("N G obj")
// and its data.
struct PlainStream {
    std::size_t object_offset = 0;
    ByteRange data;
};

struct FileCensus {
    // Items outside the opaque ranges, plus every "N G obj" inside them (a damaged file's
    // cross-reference table is rebuilt from such words), plus the entries a cross-reference
    // stream declares. Counting stops once it passes the limit it was given.
    std::size_t items = 0;
    // The opaque ranges that hold "N G obj", in file order: the reader parses nothing in a range
    // unless an object's offset points there, and then the caller counts it with
    // count_items_anywhere.
    std::vector<ByteRange> opaque;
    // In file order. Its data is syntax when such a stream is an object stream, and no filter
    // counts it then: the caller does.
    std::vector<PlainStream> unfiltered;
};

// The delimiters of PDF syntax: ( ) < > [ ] { } / %.
bool is_pdf_delimiter(unsigned char c);

// The census of a whole file. Stream data runs from the "stream" keyword outside any array or
// dictionary to the next "endstream" (or the end of the file).
FileCensus census_file(std::string_view bytes, std::size_t limit = MAX_PDF_SYNTAX_ITEMS);

// An upper bound of the items the reader could parse starting anywhere in `bytes` (strings and
// comments are lexed as syntax too): runs of regular characters plus opening delimiters.
// Counting stops soon after it passes `limit` (it looks every 4,096 bytes), with a result above
// it. For decoded object streams and for opaque ranges that an
// object's offset points into.
std::size_t count_items_anywhere(std::string_view bytes, std::size_t limit = MAX_PDF_SYNTAX_ITEMS);

}  // namespace tessivo::cv::pdf
