#include "cv/pdf/pdf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cv/pdf/extract.hpp"
#include "pdf_fixture.hpp"

namespace tessivo::cv::pdf {
namespace {

using testing::pages_pdf;
using testing::PdfBuilder;
using testing::ref;

TEST(PdfToText, FirstThreePagesJoined) {
    std::vector<std::string> ten;
    for (int i = 1; i <= 10; ++i) ten.push_back("(P" + std::to_string(i) + ") Tj");
    EXPECT_EQ(pdf_to_text(pages_pdf(ten)), "P1\nP2\nP3");
    EXPECT_EQ(pdf_to_text(pages_pdf({"(A) Tj", "", "(C) Tj"})), "A\n\nC");
    EXPECT_EQ(pdf_to_text(pages_pdf({"(A) Tj"})), "A");
    EXPECT_EQ(pdf_to_text(pages_pdf({"(\x80 caf\xE9) Tj"})), "\u20AC caf\u00E9");
}

TEST(PdfToText, NoPagesIsEmptyText) {
    PdfBuilder pdf;
    const int pages = pdf.add("<< /Type /Pages /Kids [] /Count 0 >>");
    EXPECT_EQ(pdf_to_text(pdf.build(pdf.add("<< /Type /Catalog /Pages " + ref(pages) + " >>"))),
              "");
}

TEST(PdfToText, AnyFailingPageMakesTheDocumentDamaged) {
    EXPECT_EQ(pdf_to_text(pages_pdf({"(A) Tj", "(B"})), std::unexpected(PdfTextError::damaged));
    EXPECT_EQ(pdf_to_text(pages_pdf({"(A) Tj", "(B) Tj", "[/F] 1 Tf"})),
              std::unexpected(PdfTextError::damaged));
    // A failure on the fourth page is never seen.
    EXPECT_EQ(pdf_to_text(pages_pdf({"(A) Tj", "", "", "(B"})), "A\n\n");
    EXPECT_EQ(pdf_to_text("not a pdf at all"), std::unexpected(PdfTextError::damaged));
    for (const std::string kid : {"99 0 R", "5 0 R"}) {  // a missing object; an integer
        PdfBuilder pdf;
        const int pages = pdf.reserve();
        const int content = pdf.add_stream("", "(A) Tj");
        const int page = pdf.add("<< /Type /Page /Parent " + ref(pages) + " /Contents " +
                                 ref(content) + " /Resources << /ProcSet [/PDF] >> >>");
        pdf.set(pages, "<< /Type /Pages /Kids [" + ref(page) + " " + kid + "] /Count 2 >>");
        const int catalog = pdf.add("<< /Type /Catalog /Pages " + ref(pages) + " >>");
        pdf.add("42");
        EXPECT_EQ(pdf_to_text(pdf.build(catalog)), std::unexpected(PdfTextError::damaged)) << kid;
    }
}

TEST(PdfToText, EachPageKeepsOnlyWhatTheReaderUses) {
    const std::string page_one(kMaxTextChars + 100, 'a');
    const auto text = pdf_to_text(pages_pdf({"(" + page_one + ") Tj", "(B) Tj"}));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, std::string(kMaxTextChars, 'a') + "\nB");
}

}  // namespace
}  // namespace tessivo::cv::pdf
