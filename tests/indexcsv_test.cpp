/*
 * Checks that rows held in IndexRows give the expected CSV and, replayed through for_each, the
 * same JSON as the rows they came from. The CSV starts with a byte-order mark and a header of
 * thirteen columns, and ends each line with CRLF. Fields with quotes, commas or line breaks are
 * quoted, with inner quotes doubled. Lists are joined with "; ", drive links with a space, and a
 * leading '+' gets an apostrophe in front.
 */
#include "indexcsv.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tessivo {
namespace {

// Rows kept packed give the file and the JSON rows that the rows themselves give.
TEST(IndexRows, KeptRowsGiveTheFile) {
    SearchHit hit;
    hit.id = "local:ab";
    hit.sender_name = "Ann \"A\" Lee";
    hit.sender_email = "ann@example.com";
    hit.subject = "CV, data analyst\r\nsecond line";
    hit.date = "2024-01-02 03:04";
    hit.attachments = {"cv.pdf", "letter.docx"};
    hit.drive_links = {"https://drive.google.com/d/1", "https://drive.google.com/d/2"};
    hit.applicant_name = "+Ann";
    hit.matched_keywords = {"analyst", "data"};
    hit.account = "work";
    // A default hit gives an all-empty row: twelve commas for thirteen columns.
    SearchHit empty;
    struct Case {
        std::vector<IndexRow> rows;
        std::string lines;  // after the byte-order mark and the header line
    };
    const Case cases[] = {
        {{}, ""},
        {{build_index_row(empty, "", "", {})}, ",,,,,,,,,,,,\r\n"},
        {{build_index_row(hit, "APP_001", "out/x", {"x/a.pdf", "x/b"}),
          build_index_row(hit, "", "", {})},
         "APP_001,\"Ann \"\"A\"\" Lee\",ann@example.com,\"CV, data analyst\r\nsecond line\","
         "2024-01-02 03:04,cv.pdf; letter.docx,https://drive.google.com/d/1 "
         "https://drive.google.com/d/2,'+Ann,analyst; data,out/x,x/a.pdf; x/b,work,local:ab\r\n"
         ",\"Ann \"\"A\"\" Lee\",ann@example.com,\"CV, data analyst\r\nsecond line\","
         "2024-01-02 03:04,cv.pdf; letter.docx,https://drive.google.com/d/1 "
         "https://drive.google.com/d/2,'+Ann,analyst; data,,,work,local:ab\r\n"},
    };
    const std::string head =
        "\xEF\xBB\xBFref,sender_name,sender_email,subject,date,attachments,drive_links,"
        "applicant_name,matched_keywords,folder,saved_files,account,message_id\r\n";
    for (const Case& c : cases) {
        IndexRows kept;
        for (const IndexRow& row : c.rows) kept.add(row);
        EXPECT_EQ(kept.size(), c.rows.size());
        EXPECT_EQ(index_csv_text(kept), head + c.lines);
        size_t i = 0;
        // Rows come back in the order they were added. i ties each row to its source, and the
        // count check below catches skipped rows.
        kept.for_each([&](IndexRow&& row) {
            EXPECT_EQ(index_row_json(row), index_row_json(c.rows[i]));
            ++i;
        });
        EXPECT_EQ(i, c.rows.size());
    }
}

}  // namespace
}  // namespace tessivo
