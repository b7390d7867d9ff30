/*
 * Checks the syntax census of raw PDF bytes. `census_file` counts items while skipping comments
 * and stream data, records the string, comment and stream ranges that hold "N G obj" text, and
 * lists one stream's data range. `count_items_anywhere` instead lexes string and comment bytes as
 * syntax. Both take an optional limit past which they stop counting.
 */
#include "cv/pdf/census.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tessivo::cv::pdf {
namespace {

// Case one traces to 9: "1", "0", "obj", "[", "1", "2", the whole string, "/N" and "endobj"; the
// closing "]" adds nothing. A cross-reference stream adds its entry count on top of its tokens:
// /Size 1000 plus 7 tokens gives 1007.
TEST(PdfCensus, ItemsOfAFile) {
    const struct {
        std::string_view what;
        std::string bytes;
        std::size_t items;
    } cases[] = {
        {"tokens, a string holding brackets, a name", "1 0 obj [1 2 (a [ b) /N] endobj", 9},
        {"closing delimiters are not items", "<< /K [ ] >>", 3},
        {"a comment is not lexed", "% [1 2 3]\n[4]", 2},
        {"stream data is not lexed", "1 0 obj << /Length 5 >> stream\n[1 2]endstream endobj", 9},
        {"\"N G obj\" inside stream data counts", "<< >> stream\n1 0 obj 2 0 obj\nendstream", 5},
        {"\"N G obj\" inside a string counts", "(1 0 obj)", 2},
        {"other \"obj\" does not", "(a obj 1 obj\n0 objx)", 1},
        {"\"stream\" inside an array does not hide what follows", "[stream 1 2 endstream]", 5},
        {"stream data without \"endstream\" runs to the end", "<< >> stream\n[1 2 3", 2},
        {"a hex string ends at a byte it cannot hold", "<41 zz 42>", 3},
        {"braces", "{ 1 2 }", 3},
        {"a cross-reference stream's entries count",
         "<< /Type /XRef /Size 1000 >> stream\nendstream", 1000 + 7},
        {"its /Index counts when larger",
         "<< /Size 5 /Index [0 10 500 2000] /Type /XRef >> stream\nendstream", 2010 + 13},
        {"another stream's /Size does not", "<< /Size 1000 >> stream\nendstream", 5},
        {"nor a trailer's", "trailer << /Size 1000 /Type /XRef >>", 6},
    };
    // The case description labels any mismatch so a failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(census_file(c.bytes).items, c.items) << c.what;
}

// Only ranges holding "N G obj" text become opaque: "(b)" and "% c" are absent. The stream range
// starts right after the "stream" keyword, so it keeps the line end, and stops before "endstream".
// Of the three streams, only object 1's is listed as unfiltered: object 3's unfiltered stream is
// not, and object 2 has a /Filter.
TEST(PdfCensus, OpaqueRangesThatHoldObjAndUnfilteredStreams) {
    const std::string bytes =
        "(a 1 0 obj) (b) % 2 0 obj\n% c\n1 0 obj << /N 1 /First 2 /Length 8 >> stream\n3 0 "
        "obj\nendstream "
        "endobj\n3 0 obj << /Length 1 >> stream\nx\nendstream endobj\n"
        "2 0 obj << /Filter /FlateDecode /Length 1 >> stream\nx\nendstream endobj";
    const FileCensus census = census_file(bytes);
    // Ranges are half-open: `end` is one past the last byte.
    const auto text = [&](ByteRange range) {
        return bytes.substr(range.begin, range.end - range.begin);
    };
    ASSERT_EQ(census.opaque.size(), 3u);
    EXPECT_EQ(text(census.opaque[0]), "a 1 0 obj");
    EXPECT_EQ(text(census.opaque[1]), " 2 0 obj");
    EXPECT_EQ(text(census.opaque[2]), "\n3 0 obj\n");
    ASSERT_EQ(census.unfiltered.size(), 1u);
    EXPECT_EQ(census.unfiltered[0].object_offset, bytes.find("1 0 obj <<"));
    EXPECT_EQ(text(census.unfiltered[0].data), "\n3 0 obj\n");

    // Counting stops just past the limit, however long the file.
    std::string many;
    // A thousand one-token items give far more than the limit of 10.
    for (int i = 0; i < 1000; ++i) many += "0 ";
    // The census stops at the first item over the limit, 11, rather than reading all 1000.
    EXPECT_EQ(census_file(many, 10).items, 11u);
    // With a limit, `count_items_anywhere` is only required to go over it, not to stop at an exact
    // count.
    EXPECT_GT(count_items_anywhere(many, 10), 10u);
    EXPECT_EQ(count_items_anywhere(many), 1000u);
}

// String bodies and comments are lexed as ordinary tokens here. "% 1 2 3\n" gives 3 because the
// percent sign is not an item but the numbers after it are. "] > ) }" gives 0 because closing
// delimiters never count.
TEST(PdfCensus, AnywhereCountsStringsAndCommentsAsSyntax) {
    const struct {
        std::string_view bytes;
        std::size_t items;
    } cases[] = {
        {"", 0},           {"  \n\t", 0},    {"(a [b) <<", 6}, {"[[[[", 4},
        {"/Type/Page", 2}, {"% 1 2 3\n", 3}, {"] > ) }", 0},
    };
    // Streaming the input bytes labels the failing case.
    for (const auto& c : cases) EXPECT_EQ(count_items_anywhere(c.bytes), c.items) << c.bytes;
}

}  // namespace
}  // namespace tessivo::cv::pdf
