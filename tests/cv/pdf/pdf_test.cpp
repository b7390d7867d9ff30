#include "cv/pdf/pdf.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cv/pdf/census.hpp"
#include "cv/pdf/extract.hpp"
#include "cv/pdf/recovery.hpp"
#include "hostile_pdfs.hpp"
#include "pdf_fixture.hpp"

namespace tessivo::cv::pdf {
namespace {

using testing::pages_pdf;
using testing::PdfObjects;
using testing::ref;

// Documents past a size bound of the reader are damaged, whichever bound caught them.
TEST(PdfToText, DocumentsPastTheReadersBoundsAreDamaged) {
    const std::string hostile[] = {
        testing::array_in_file(MAX_PDF_SYNTAX_ITEMS),
        testing::array_in_object_stream(MAX_PDF_SYNTAX_ITEMS),
        testing::run_length_object_stream(MAX_OBJECT_STREAM_BYTES + 1),
    };
    for (const std::string& bytes : hostile) {
        EXPECT_EQ(pdf_to_text(bytes).error(), PdfTextError::damaged);
    }
    EXPECT_EQ(pdf_to_text(testing::array_in_object_stream(10)), "");
}

// A table that the reader must rebuild is rebuilt, and the text read, only when the predicted
// work is within MAX_XREF_REBUILD_WORK: one run of comment or blank lines long enough to pass it
// makes the file damaged, as many lines that begin with a word do not.
TEST(PdfToText, DamagedTableIsRebuiltOnlyWithinItsWork) {
    using testing::entry_moved;
    using testing::padded_page;
    using testing::startxref_nowhere;
    const std::size_t past = 6000;  // lines of 10 bytes: the bound is passed at about 5,200
    struct Case {
        const char* name;
        std::string bytes;
        bool within;
    };
    const std::vector<Case> cases = {
        {"startxref nowhere, 100 comment lines", startxref_nowhere(padded_page(100, "% padding")),
         true},
        {"startxref nowhere, comment lines", startxref_nowhere(padded_page(past, "% padding")),
         false},
        {"startxref nowhere, blank lines", startxref_nowhere(padded_page(past, "         ")),
         false},
        {"startxref nowhere, lines of a word", startxref_nowhere(padded_page(past, "x padding")),
         true},
        // The page's entry points into the header's comment: the reader rebuilds the table when
        // it reads the page.
        {"page entry moved, 100 comment lines", entry_moved(padded_page(100, "% padding"), 3, 10),
         true},
        {"page entry moved, comment lines", entry_moved(padded_page(past, "% padding"), 3, 10),
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rebuild_work(c.bytes) <= MAX_XREF_REBUILD_WORK, c.within) << c.name;
        const auto text = pdf_to_text(c.bytes);
        if (c.within) {
            EXPECT_EQ(text, "zanzibar") << c.name;
        } else {
            EXPECT_EQ(text.error(), PdfTextError::damaged) << c.name;
        }
    }
    // The same runs under a sound table are read as always.
    EXPECT_EQ(pdf_to_text(padded_page(past, "% padding")), "zanzibar");
}

// What a document holds is charged on its memory account: past the account's limit it is
// damaged, within it the same document reads, and once read everything is given back.
TEST(PdfToText, WhatADocumentHoldsIsChargedOnItsAccount) {
    constexpr uint64_t kMB = 1'000'000;
    const struct {
        const char* what;
        std::string bytes;
        uint64_t refused_at;
        uint64_t read_at;
        const char* text;
    } cases[] = {
        {"parsed objects: 20,000 array elements", testing::array_in_file(20'000),
         20'000 * kBytesPerSyntaxItem - 1, 20'000 * kBytesPerSyntaxItem + kMB, ""},
        {"an object stream unpacking to 4 MB", testing::run_length_object_stream(4 * kMB), 4 * kMB,
         32 * kMB, ""},
        {"2 MB of page content", pages_pdf({"(A) Tj" + std::string(2 * kMB, ' ')}), 2 * kMB,
         8 * kMB, "A"},
    };
    for (const auto& c : cases) {
        MemoryGate::Account small(c.refused_at);
        EXPECT_EQ(pdf_to_text(c.bytes, &small).error(), PdfTextError::damaged) << c.what;
        EXPECT_EQ(small.held(), 0U) << c.what;
        MemoryGate::Account enough(c.read_at);
        EXPECT_EQ(pdf_to_text(c.bytes, &enough), c.text) << c.what;
        EXPECT_EQ(enough.held(), 0U) << c.what;
    }
}

TEST(PdfToText, FirstThreePagesJoined) {
    std::vector<std::string> ten;
    for (int i = 1; i <= 10; ++i) ten.push_back("(P" + std::to_string(i) + ") Tj");
    EXPECT_EQ(pdf_to_text(pages_pdf(ten)), "P1\nP2\nP3");
    EXPECT_EQ(pdf_to_text(pages_pdf({"(A) Tj", "", "(C) Tj"})), "A\n\nC");
    EXPECT_EQ(pdf_to_text(pages_pdf({"(A) Tj"})), "A");
    EXPECT_EQ(pdf_to_text(pages_pdf({"(\x80 caf\xE9) Tj"})), "\u20AC caf\u00E9");
}

TEST(PdfToText, NoPagesIsEmptyText) {
    PdfObjects pdf;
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
        PdfObjects pdf;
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

// Word gaps as producers set them, with a font whose /Widths give the pen its steps (Times:
// space 250, I 333, e 444, others 500; at size 11 the gap limit is 11 x 125 / 1000 = 1.375).
TEST(PdfToText, WordGapsFromTheFontsWidths) {
    std::string widths;
    for (int code = 32; code <= 126; ++code) {
        widths += code == ' ' ? "250 " : code == 'I' ? "333 " : code == 'e' ? "444 " : "500 ";
    }
    const std::string resources =
        "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont "
        "/Times-Roman /Encoding /WinAnsiEncoding /FirstChar 32 /Widths [" +
        widths + "] >> >> >>";
    const struct {
        std::string content;
        std::string expected;
    } cases[] = {
        // Ghostscript: the gap after I is character spacing; njo starts where e ends.
        {"BT /F1 11 Tf 72 700 Td 3.256 Tc (Ie) Tj 0 Tc 11.8031 0 Td (njo) Tj ET", "I enjo"},
        // TeX: kerns of a third of an em between words, a small one inside.
        {"BT /F1 11 Tf 72 700 Td [(en) 20 (jo) -333 (turning)] TJ ET", "enjo turning"},
        // One glyph per matrix: a gap only where the space is.
        {"BT /F1 11 Tf 1 0 0 1 72 700 Tm (A) Tj 1 0 0 1 77.5 700 Tm (b) Tj 1 0 0 1 85.75 700 Tm "
         "(c) Tj ET",
         "Ab c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pdf_to_text(pages_pdf({c.content}, resources)), c.expected) << c.content;
    }
}

// Real documents from Debian's packages (r-doc-pdf, asymptote-doc, cups-filters), where
// installed: their first pages must walk to text.
TEST(PdfToText, DebianDocumentsWalkToText) {
    const char* const paths[] = {
        "/usr/share/R/doc/manual/R-FAQ.pdf",
        "/usr/share/R/doc/manual/R-admin.pdf",
        "/usr/share/R/doc/manual/R-data.pdf",
        "/usr/share/R/doc/manual/R-exts.pdf",
        "/usr/share/R/doc/manual/R-intro.pdf",
        "/usr/share/R/doc/manual/R-ints.pdf",
        "/usr/share/R/doc/manual/R-lang.pdf",
        "/usr/share/R/doc/manual/refman.pdf",
        "/usr/share/doc/asymptote/CAD.pdf",
        "/usr/share/doc/asymptote/TeXShopAndAsymptote.pdf",
        "/usr/share/doc/asymptote/asy-latex.pdf",
        "/usr/share/doc/asymptote/asyRefCard.pdf",
        "/usr/share/doc/asymptote/asymptote.pdf",
        "/usr/share/doc/asymptote/examples/pixel.pdf",
        "/usr/share/cups/data/classified.pdf",
        "/usr/share/cups/data/confidential.pdf",
        "/usr/share/cups/data/default-testpage.pdf",
        "/usr/share/cups/data/default.pdf",
        "/usr/share/cups/data/form_english.pdf",
        "/usr/share/cups/data/form_russian.pdf",
        "/usr/share/cups/data/secret.pdf",
        "/usr/share/cups/data/standard.pdf",
        "/usr/share/cups/data/topsecret.pdf",
        "/usr/share/cups/data/unclassified.pdf",
    };
    size_t read = 0;
    for (const char* path : paths) {
        std::ifstream file(path, std::ios::binary);
        if (!file) continue;
        std::string bytes(std::filesystem::file_size(path), '\0');
        file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        const auto text = pdf_to_text(bytes);
        EXPECT_TRUE(text.has_value()) << path;
        ++read;
    }
    if (read == 0) GTEST_SKIP() << "none of the documents is installed";
}

}  // namespace
}  // namespace tessivo::cv::pdf
