/*
 * Checks the CV reader from file name to joined text. file_extension splits the extension off a
 * name's last component. read_document_text turns one document's bytes into text under a byte
 * bound on the input and a character cut on the folded output. read_cv_texts walks a parsed
 * message's attachments in list order, reads those whose extension it accepts, and joins the
 * non-blank texts with line feeds. Each read uses a CompiledSearch compiled from default Criteria,
 * whose OCR pool and memory gate serve the reads.
 */
#include "cv/cv.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cv/fold.hpp"
#include "cv/limits.hpp"
#include "cv_message.hpp"
#include "keywords.hpp"
#include "mime/parser.hpp"
#include "pdf/pdf_builder.hpp"
#include "pystr.hpp"
#include "zip_writer.hpp"

namespace tessivo::cv {
namespace {

using testing_support::File;
using testing_support::make_docx;
using testing_support::message_with;
using testing_support::word_document;

TEST(FileExtension, PythonSplitextOfTheLastComponent) {
    const struct {
        std::string_view name;
        std::string_view extension;
    } cases[] = {
        {"Resume.PDF", ".PDF"},
        {"dir/cv.Docx", ".Docx"},
        {"a\\b\\c.TXT", ".TXT"},
        {"CV.final.PDF", ".PDF"},
        {"cv.pdf.zip", ".zip"},
        {"cv.", "."},
        {".pdf", ""},
        {"..pdf", ""},
        {"dir/.pdf", ""},
        {"x/.hidden.txt", ".txt"},
        {"attachment_3", ""},
        {"v1.2/cv", ""},
        {"cv.txt/", ""},
        {"", ""},
        {"C:cv.txt", ".txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_extension(c.name), c.extension) << c.name;
}

// The cut keeps the first CV_TEXT_CHAR_LIMIT characters, 20,000 by the first case. In the second
// case the limit falls after the first of two multi-byte characters, so exactly one survives
// whole. A text of blanks only gives the empty string, but any other text keeps its blanks, and a
// damaged DOCX gives the empty string rather than an error.
TEST(ReadDocumentText, SizeBoundCharacterCutAndBlankText) {
    const struct {
        std::string_view what;
        DocumentKind kind;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"30,000 letters give 20,000", DocumentKind::Text, std::string(30'000, 'a'),
         std::string(CV_TEXT_CHAR_LIMIT, 'a')},
        {"the cut counts characters, not bytes", DocumentKind::Text,
         std::string(CV_TEXT_CHAR_LIMIT - 1, 'a') + "\xC3\xA9\xC3\xA9",
         std::string(CV_TEXT_CHAR_LIMIT - 1, 'a') + "\xC3\xA9"},
        {"blank text gives nothing", DocumentKind::Text, " \n\t \r\n  \n ", ""},
        {"leading blanks are kept", DocumentKind::Text, "\n  Welder\n", "\n  Welder\n"},
        {"a damaged DOCX gives nothing", DocumentKind::Docx, "PK\x03\x04", ""},
        {"DOCX", DocumentKind::Docx,
         make_docx(word_document("<w:p><w:r><w:t>Welder</w:t></w:r></w:p>")), "Welder"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_document_text(c.kind, c.bytes), c.text) << c.what;

    // A file of exactly the size bound is read; one byte more is not.
    std::string fits = "z" + std::string(CV_FILE_SIZE_LIMIT - 1, ' ');
    // The input is exactly CV_FILE_SIZE_LIMIT bytes and comes back cut to its first 20,000
    // characters, the z and 19,999 spaces. The z keeps the text from being blank, since a blank
    // text would also give the empty string and hide whether the bound was hit.
    EXPECT_EQ(read_document_text(DocumentKind::Text, fits), "z" + std::string(19'999, ' '));
    // One more byte takes the same non-blank text past CV_FILE_SIZE_LIMIT, so it now gives
    // nothing.
    fits += ' ';
    EXPECT_EQ(read_document_text(DocumentKind::Text, fits), "");
}

// One character may fold to 18 (U+FDFA, 3 bytes, to 33): a document is folded before its cut,
// so that it never gives more than CV_TEXT_CHAR_LIMIT characters.
TEST(ReadDocumentText, TheCutCountsFoldedCharacters) {
    std::string forms;
    for (size_t i = 0; i < CV_TEXT_CHAR_LIMIT; ++i) forms += "\uFDFA";
    const std::string folded = fold_presentation_forms(forms);
    const std::string cut(pystr::prefix_chars(folded, CV_TEXT_CHAR_LIMIT));
    // At 18 characters per form the folded text is 18 times the limit, so a reader that cut 20,000
    // forms before folding them would return 360,000 characters.
    ASSERT_EQ(pystr::count_chars(folded), 18 * CV_TEXT_CHAR_LIMIT);
    const std::string docx =
        make_docx(word_document("<w:p><w:r><w:t>" + forms + "</w:t></w:r></w:p>"));
    const struct {
        std::string_view what;
        DocumentKind kind;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"a text file of forms", DocumentKind::Text, forms, cut},
        {"a DOCX paragraph of forms", DocumentKind::Docx, docx, cut},
        {"ordinary text folds as before", DocumentKind::Text, "\uFB01nance", "finance"},
        {"the cut falls inside a fold", DocumentKind::Text,
         std::string(CV_TEXT_CHAR_LIMIT - 1, 'a') + "\uFB01",
         std::string(CV_TEXT_CHAR_LIMIT - 1, 'a') + "f"},
    };
    // In the last case 19,999 letters are followed by a ligature that folds to the two characters
    // fi, as the finance case shows, and the cut keeps only the f.
    for (const auto& c : cases) EXPECT_EQ(read_document_text(c.kind, c.bytes), c.text) << c.what;
}

// Wraps files in a message, parses it and returns read_cv_texts on a fresh search. A parse failure
// is recorded and gives "?", which no case expects, so the caller's comparison fails too.
std::string cv_text_of(const std::vector<File>& files, bool use_ocr = false) {
    Criteria criteria;
    CompiledSearch search = compile_search(criteria);
    const std::string raw = message_with(files);
    auto message = mime::parse_message(raw, false);
    EXPECT_TRUE(message);
    if (!message) return "?";
    std::string text = read_cv_texts(search, *message, use_ocr);
    EXPECT_FALSE(search.ocr.engines() > 0 && !use_ocr) << "an engine is made only for OCR";
    return text;
}

// Only .txt, .pdf and .docx names are read without OCR, with the extension lower-cased first. A
// document that gives nothing adds no separator, and the documents after it are still read. Texts
// keep their own blanks, so "  a \n" and "\tb" join as "  a \n\n\tb".
TEST(ReadCvTexts, ReadableAttachmentsJoinedInListOrder) {
    const std::string docx_y = make_docx(word_document("<w:p><w:r><w:t>y</w:t></w:r></w:p>"));
    const std::string pdf = "%PDF-1.4\n%%EOF\n";
    const struct {
        std::string_view what;
        std::vector<File> files;
        std::string text;
    } cases[] = {
        {"no attachment", {}, ""},
        {"text, PDF without text and DOCX",
         {{"a.txt", "x"}, {"b.pdf", pdf}, {"c.docx", docx_y}},
         "x\ny"},
        {"the extension is compared lower-cased",
         {{"Resume.TXT", "one"}, {"dir/cv.Docx", docx_y}, {"a\\b\\c.TxT", "two"}},
         "one\ny\ntwo"},
        {"other and missing extensions are not read",
         {{"cv.txt.zip", "zip"}, {".txt", "hidden"}, {"notes", "none"}, {"cv.doc", "doc"}},
         ""},
        {"pictures need OCR", {{"scan.png", "\x89PNG"}, {"photo.JPG", "\xFF\xD8"}}, ""},
        {"empty and blank texts contribute nothing, not even a line feed",
         {{"empty.txt", ""}, {"first.txt", "1"}, {"blank.txt", " \n\n "}, {"last.txt", "2"}},
         "1\n2"},
        {"texts are kept untrimmed", {{"a.txt", "  a \n"}, {"b.txt", "\tb"}}, "  a \n\n\tb"},
        {"a damaged DOCX gives nothing", {{"cv.docx", "PK\x03\x04"}, {"b.txt", "b"}}, "b"},
        {"a file past the size bound gives nothing",
         {{"big.txt", std::string(CV_FILE_SIZE_LIMIT + 1, 'a')}, {"b.txt", "b"}},
         "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(cv_text_of(c.files), c.text) << c.what;
}

// Each file keeps 20,000 of its 30,000 letters, so the character cut applies to each attachment,
// not to the joined text.
TEST(ReadCvTexts, EveryAttachmentIsCutOnItsOwn) {
    const std::string text =
        cv_text_of({{"a.txt", std::string(30'000, 'a')}, {"b.txt", std::string(30'000, 'b')}});
    EXPECT_EQ(text,
              std::string(CV_TEXT_CHAR_LIMIT, 'a') + "\n" + std::string(CV_TEXT_CHAR_LIMIT, 'b'));
}

// The joined text keeps at most MAX_CV_JOINED_BYTES: the attachment that would take it further
// adds nothing, nor does any after it. Its buffer is charged on the caller's text account.
TEST(ReadCvTexts, TheJoinedTextStopsAtItsBound) {
    // fit texts of CV_TEXT_CHAR_LIMIT characters joined by line feeds take fit × (limit + 1) − 1
    // bytes. Keeping that within MAX_CV_JOINED_BYTES gives this quotient, rounded down. The loop
    // below adds fit + 1 texts, so the last of them is the first that would pass the bound.
    const size_t fit = (MAX_CV_JOINED_BYTES + 1) / (CV_TEXT_CHAR_LIMIT + 1);
    std::vector<File> files;
    for (size_t i = 0; i <= fit; ++i) {
        files.push_back({"cv" + std::to_string(i) + ".txt", std::string(CV_TEXT_CHAR_LIMIT, 'a')});
    }
    // The short text would fit on its own, but it comes after the text that stopped the join, so
    // it must stay out.
    files.push_back({"short.txt", "zanzibar"});
    Criteria criteria;
    const CompiledSearch search = compile_search(criteria);
    const std::string raw = message_with(files);
    auto message = mime::parse_message(raw, false);
    ASSERT_TRUE(message);
    std::string joined;
    {
        // The account and its charge live only in this block, and once both are destroyed the gate
        // must hold nothing again.
        MemoryGate::Account text(search.memory, MemoryGate::Kind::Text);
        MemoryCharge held(&text);
        joined = read_cv_texts(search, *message, false, held);
        EXPECT_EQ(joined.size(), fit * (CV_TEXT_CHAR_LIMIT + 1) - 1);
        EXPECT_EQ(joined.find("zanzibar"), std::string::npos);
        // The charge follows the buffer's capacity, the bytes allocated, rather than its size, and
        // the gate sees the same amount.
        EXPECT_EQ(held.bytes(), joined.capacity());
        EXPECT_EQ(search.memory.held(), joined.capacity());
    }
    EXPECT_EQ(search.memory.held(), 0U);
    EXPECT_EQ(read_cv_texts(search, *message, false), joined)
        << "the same with a text account of its own";
}

// The part is text/plain and marked as an attachment, but it has no file name. The name it is
// listed under has no extension, as the attachment_3 case of FileExtension shows, so it is not
// read.
TEST(ReadCvTexts, AttachmentWithoutFileNameIsNotRead) {
    Criteria criteria;
    CompiledSearch search = compile_search(criteria);
    const std::string raw =
        "Subject: x\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: "
        "text/plain\nContent-Disposition: attachment\n\nWelder\n--b--\n";
    auto message = mime::parse_message(raw, false);
    ASSERT_TRUE(message);
    EXPECT_EQ(read_cv_texts(search, *message, false), "");  // listed as attachment_1
}

std::string ocr_fixture(const std::string& name) {
    std::ifstream in(std::filesystem::path(TESSIVO_SOURCE_DIR) / "tests/cv/fixtures/ocr" / name,
                     std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// True only when every word occurs somewhere in text as a substring; an empty list gives true.
bool has_words(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (text.find(word) == std::string::npos) return false;
    }
    return true;
}

TEST(ReadCvTexts, PicturesAndScannedPdfsAreReadWithOcr) {
    const std::string photo = ocr_fixture("photographed-cv.jpg");
    const std::string scan = ocr_fixture("scanned-cv.pdf");
    const std::vector<File> files = {
        {"photo.JPG", photo}, {"notes.txt", "Hobbies: sailing"}, {"scan.pdf", scan}};

    const std::string text = cv_text_of(files, true);
    EXPECT_TRUE(has_words(text, {"Kowalczyk", "Welder", "Lindqvist", "Electrician"})) << text;
    // List order: the photograph, the text file, then the scanned PDF after its empty text.
    const size_t photo_at = text.find("Kowalczyk");
    // The line feeds around the notes show that they form a joined piece of their own between the
    // two OCR texts.
    const size_t notes_at = text.find("\nHobbies: sailing\n");
    const size_t scan_at = text.find("Lindqvist");
    EXPECT_LT(photo_at, notes_at);
    EXPECT_LT(notes_at, scan_at);

    // Without OCR the picture and the scan give nothing and add no separator, so the notes come
    // out alone.
    EXPECT_EQ(cv_text_of(files, false), "Hobbies: sailing");
}

TEST(ReadCvTexts, EnoughPdfTextSkipsTheImages) {
    // A text layer of 50 characters after trimming is kept alone; 49 also get the images read.
    auto pdf_with_text = [](size_t letters) {
        pdf::testing::PdfBuilder builder;
        // One text run of the given number of letters. The page also carries an 8 by 8 gray image
        // whose 64 bytes are all 0xFF.
        const std::string content =
            "BT /F1 12 Tf 10 700 Td (" + std::string(letters, 'w') + ") Tj ET";
        builder.object(1, "<< /Type /Catalog /Pages 2 0 R >>")
            .object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
            .object(3,
                    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                    "/Resources << /Font << /F1 5 0 R >> /XObject << /Im 6 0 R >> >> >>")
            .stream(4, "", content)
            .object(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
            .stream(6,
                    "/Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray "
                    "/BitsPerComponent 8",
                    std::string(64, '\xFF'));
        return builder.build();
    };
    EXPECT_EQ(cv_text_of({{"cv.pdf", pdf_with_text(50)}}, true), std::string(50, 'w'));
    // At 49 letters the image is read as well. It adds no words, and the result differs from the
    // 50-letter case only by a trailing line feed.
    EXPECT_EQ(cv_text_of({{"cv.pdf", pdf_with_text(49)}}, true), std::string(49, 'w') + "\n");
}

}  // namespace
}  // namespace tessivo::cv
