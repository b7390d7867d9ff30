// PDFs built to exhaust the reader sit in one message; the CV of the next message is still
// found, and the hostile message is not.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../cv/pdf/hostile_pdfs.hpp"
#include "../support/mailbox.hpp"
#include "../support/temp_dir.hpp"
#include "cv/pdf/census.hpp"
#include "cv/pdf/document.hpp"
#include "run_tool.hpp"

namespace tessivo::testing_support {
namespace {

using Json = nlohmann::ordered_json;
namespace pdf = cv::pdf;

// A one-page PDF whose content stream shows `words` in Helvetica; as a PDF literal string, `words`
// must keep any parentheses balanced.
std::string pdf_with_text(const std::string& words) {
    pdf::testing::PdfBuilder builder;
    builder.object(1, "<< /Type /Catalog /Pages 2 0 R >>")
        .object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
        .object(3,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                "/Resources << /Font << /F1 5 0 R >> >> >>")
        .stream(4, "", "BT /F1 12 Tf 10 700 Td (" + words + ") Tj ET")
        .object(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    return builder.build();
}

TEST(HostilePdfs, NextMessagesCvIsStillFound) {
    Mail hostile{.subject = "Hostile", .body = "CV attached.\n"};
    const auto attach = [&](const std::string& name, std::string body) {
        hostile.attachments.push_back({name, std::move(body), true});
    };
    // Each attachment sits at or just past a reader limit: MAX_PDF_SYNTAX_ITEMS array items loose
    // in the file and inside an object stream, and an object stream one byte past
    // MAX_OBJECT_STREAM_BYTES.
    attach("array.pdf", pdf::testing::array_in_file(pdf::MAX_PDF_SYNTAX_ITEMS));
    attach("packed.pdf", pdf::testing::array_in_object_stream(pdf::MAX_PDF_SYNTAX_ITEMS));
    attach("chain.pdf", pdf::testing::run_length_object_stream(pdf::MAX_OBJECT_STREAM_BYTES + 1));
    attach("images.pdf", pdf::testing::failing_images(8, 74'900'000));
    Mail next{.subject = "Next", .body = "CV attached.\n"};
    // The next message's CV has "Certified Welder" as its only text, which "-k welder" must match.
    next.attachments.push_back({"cv.pdf", pdf_with_text("Certified Welder"), true});

    TempDir dir;
    const std::string box = dir.write("INBOX", mbox_of({hostile, next}));
    // --in cv searches CV text only; neither message's subject or body contains "welder".
    const ToolResult r =
        run_tool({"--json", "-q", "--mailbox", box, "search", "-k", "welder", "--in", "cv"},
                 {.env = {{"TZ", "UTC"}, {"APPDATA", std::nullopt}, {"HOME", dir.path()}}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json found = Json::parse(r.out);
    // Exactly one hit: the hostile PDFs add no match and do not stop the scan before the next
    // message.
    ASSERT_EQ(found["count"], 1) << r.out;
    EXPECT_EQ(found["emails"][0]["subject"], "Next");
}

}  // namespace
}  // namespace tessivo::testing_support
