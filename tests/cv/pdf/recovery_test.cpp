#include "cv/pdf/recovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile_pdfs.hpp"

namespace tessivo::cv::pdf {
namespace {

using testing::padded_page;
using testing::repeated;

// ---------------------------------------------------------------------------------------------
// rebuild_work

// Runs of lines without a token cost the reader the square of their length, whatever the file
// around them; lines that start with a token cost it that token.
TEST(PdfRebuildWork, GrowsWithTheSquareOfRunsWithoutATokenOnly) {
    const std::size_t lines = 2000;
    const std::size_t run_bytes = lines * 10;
    // Each line start of a run skips to the run's end: lines x (lines + 1) / 2 lines of 10 bytes.
    const std::size_t square = run_bytes * (lines + 1) / 2;
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t at_least;
        std::size_t at_most;
    };
    const std::vector<Case> cases = {
        {"comment lines", padded_page(lines, "% padding"), square, square + 10 * run_bytes},
        {"blank lines", padded_page(lines, "         "), square, square + 10 * run_bytes},
        {"blank lines ending CR LF", padded_page(lines, "        \r"), square,
         square + 10 * run_bytes},
        {"a comment after a word", padded_page(lines, "x padding"), 0, 10 * run_bytes},
        {"a word after blanks", padded_page(lines, "        x"), 0, 10 * run_bytes},
    };
    for (const Case& c : cases) {
        const std::size_t work = rebuild_work(c.bytes, SIZE_MAX);
        EXPECT_GE(work, c.at_least) << c.name;
        EXPECT_LE(work, c.at_most) << c.name;
    }
}

// Every line that begins with "trailer" makes the reader parse the object after it, to the end of
// the file unless it is surely a dictionary; after the first dictionary it parses no more.
TEST(PdfRebuildWork, TrailersCountUntilOneIsSurelyADictionary) {
    const std::string tail = repeated("trailer\n<< /Size 3 /Root 1 0 R >>\n", 1000);
    const std::size_t to_end = kTrailerParseWeight * tail.size();
    struct Case {
        const char* name;
        std::string bytes;
        bool whole_rest;  // the first trailer is counted to the end of the file
    };
    const std::vector<Case> cases = {
        {"a dictionary", "trailer\n<< /Size 3 /Root 1 0 R /ID [<01AB> (x)] >>\n" + tail, false},
        {"nested and commented", "trailer % c\n<< /A << /B [1 2.5 true] >> >>\n" + tail, false},
        {"an array", "trailer [\n" + tail, true},
        {"a key that is not a name", "trailer << 1 2 >>\n" + tail, true},
        {"an unknown keyword", "trailer << /A bogus >>\n" + tail, true},
        {"a reference cut short", "trailer << /A 1 R >>\n" + tail, true},
        {"unbalanced", "trailer << /A [1 >>\n" + tail, true},
        {"a stream after it", "trailer << /Length 0 >> stream\n" + tail, true},
    };
    for (const Case& c : cases) {
        const std::size_t work = rebuild_work(c.bytes, SIZE_MAX);
        if (c.whole_rest) {
            EXPECT_GT(work, to_end) << c.name;
        } else {
            EXPECT_LT(work, 16 * c.bytes.size()) << c.name;
        }
    }
    // Lines of "trailer [" each make the reader parse the rest of the file.
    const std::string arrays = repeated("trailer [ 0 0 0 0\n", 500);
    EXPECT_GT(rebuild_work(arrays, SIZE_MAX), kTrailerParseWeight * arrays.size() * 500 / 4);
}

TEST(PdfRebuildWork, StopsPastItsLimit) {
    const std::string runs = padded_page(20000, "% padding");
    const std::size_t whole = rebuild_work(runs, SIZE_MAX);
    const std::size_t cut = rebuild_work(runs, MAX_XREF_REBUILD_WORK);
    EXPECT_GT(whole, MAX_XREF_REBUILD_WORK);
    EXPECT_GT(cut, MAX_XREF_REBUILD_WORK);
    EXPECT_LE(cut, whole);
    const std::string arrays = repeated("trailer [ 0 0 0 0\n", 20000);
    EXPECT_GT(rebuild_work(arrays, MAX_XREF_REBUILD_WORK), MAX_XREF_REBUILD_WORK);
    EXPECT_EQ(rebuild_work(""), 0u);
}

// ---------------------------------------------------------------------------------------------
// holds_object_header

TEST(PdfHoldsObjectHeader, AsTheReaderChecksBeforeReadingAnObject) {
    struct Case {
        const char* text;
        std::size_t offset;
        bool holds;
    };
    const std::vector<Case> cases = {
        {"3 0 obj\n<< >>", 0, true},
        {"3 0 obj<< >>", 0, true},
        {"\n  % a comment\r\n\t3\n0 % between\nobj", 0, true},
        {"+3 00 obj", 0, true},
        {"x 3 0 obj", 2, true},
        {"x 3 0 obj", 1, true},
        {"x 3 0 obj", 0, false},  // another token first
        {"3 1 obj", 0, false},
        {"4 0 obj", 0, false},
        {"3 0 objx", 0, false},
        {"3 0 R", 0, false},
        {"3.0 0 obj", 0, false},
        {"3a 0 obj", 0, false},
        {"99999999999999999999 0 obj", 0, false},
        {"3 0", 0, false},
        {"3 0 obj", 7, false},
        {"3 0 obj", 8, false},
    };
    for (const Case& c : cases) {
        std::size_t budget = MAX_HEADER_SKIP;
        EXPECT_EQ(holds_object_header(c.text, c.offset, 3, 0, budget), c.holds) << c.text;
    }
}

TEST(PdfHoldsObjectHeader, SkipsNoMoreThanItsBudget) {
    const std::string text = std::string(100, '\n') + "3 0 obj";
    std::size_t budget = 99;
    EXPECT_FALSE(holds_object_header(text, 0, 3, 0, budget));
    budget = 105;
    EXPECT_TRUE(holds_object_header(text, 0, 3, 0, budget));
    EXPECT_EQ(budget, 3u);  // 100 line feeds and two blanks
}

}  // namespace
}  // namespace tessivo::cv::pdf
