// Real PDFs that Debian packages install (cups-filters, r-doc-pdf, asymptote-doc): each loads,
// lists its pages, and the content streams of its first three pages decode. Files missing on the
// machine are skipped.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cv/pdf/document.hpp"
#include "cv/pdf/filters.hpp"

namespace tessivo::cv::pdf {
namespace {

// One expected file: where it is installed and how many pages it holds. The count is compared with
// what page_ids returns, capped at 3 for files of more than 500 pages.
struct RealPdf {
    const char* path;
    std::size_t pages;  // as qpdf's own page walk counts them
};

// A function-local static, built on the first call and returned by reference, so the list is not
// rebuilt or copied on each pass of the test.
const std::vector<RealPdf>& debian_pdfs() {
    static const std::vector<RealPdf> files = {
        {"/usr/share/cups/data/classified.pdf", 1},
        {"/usr/share/cups/data/confidential.pdf", 1},
        {"/usr/share/cups/data/default.pdf", 1},
        {"/usr/share/cups/data/default-testpage.pdf", 1},
        {"/usr/share/cups/data/form_english.pdf", 1},
        {"/usr/share/cups/data/form_russian.pdf", 1},
        {"/usr/share/cups/data/secret.pdf", 1},
        {"/usr/share/cups/data/standard.pdf", 1},
        {"/usr/share/cups/data/topsecret.pdf", 1},
        {"/usr/share/cups/data/unclassified.pdf", 1},
        {"/usr/share/R/doc/manual/R-admin.pdf", 85},
        {"/usr/share/R/doc/manual/R-data.pdf", 41},
        {"/usr/share/R/doc/manual/R-exts.pdf", 236},
        {"/usr/share/R/doc/manual/R-FAQ.pdf", 52},
        {"/usr/share/R/doc/manual/R-intro.pdf", 113},
        {"/usr/share/R/doc/manual/R-ints.pdf", 81},
        {"/usr/share/R/doc/manual/R-lang.pdf", 69},
        {"/usr/share/R/doc/manual/refman.pdf", 2415},
        {"/usr/share/doc/asymptote/asymptote.pdf", 196},
        {"/usr/share/doc/asymptote/asy-latex.pdf", 11},
        {"/usr/share/doc/asymptote/asyRefCard.pdf", 3},
        {"/usr/share/doc/asymptote/CAD.pdf", 7},
        {"/usr/share/doc/asymptote/TeXShopAndAsymptote.pdf", 2},
        {"/usr/share/doc/asymptote/examples/pixel.pdf", 1},
    };
    return files;
}

std::string read_file(const std::string& path) {
    // Binary mode keeps every byte as stored, with no newline translation. The test has already
    // checked that the file exists.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The decoded bytes of a page's /Contents (a stream or an array of streams).
std::size_t decode_contents(const Document& document, const Object& page, std::string& failure) {
    // A page that is not a dictionary records a failure and counts no bytes.
    const auto dict = page.dictionary();
    if (!dict) {
        failure = "page is not a dictionary";
        return 0;
    }
    const auto stored = dict->find("Contents");
    // A page without /Contents adds nothing and records no failure. The positive total the test
    // asks for must then come from another of the first pages.
    if (!stored) return 0;
    // /Contents may be an indirect reference to a stream or to an array. Each array item is
    // resolved again, since the items can be references themselves.
    const Object contents = resolve_reference(document, *stored);
    std::vector<Object> parts;
    if (contents.is_array()) {
        for (const Object& part : contents.array_items()) {
            parts.push_back(resolve_reference(document, part));
        }
    } else {
        parts.push_back(contents);
    }
    std::size_t total = 0;
    for (const Object& part : parts) {
        const auto decoded = decode_stream(document, part);
        // Decoding stops at the first stream that fails. The bytes of the earlier streams are
        // still returned, and the message is left for the caller's check.
        if (!decoded) {
            failure = decoded.error().message;
            return total;
        }
        total += decoded->size();
    }
    return total;
}

TEST(PdfRealFiles, DebianPdfsLoadListPagesAndDecodeContent) {
    int read = 0;
    for (const auto& [path, page_count] : debian_pdfs()) {
        // Missing files are passed over. read counts the ones found, so the test is skipped only
        // when none is installed.
        if (!std::filesystem::exists(path)) continue;
        ++read;
        const std::string bytes = read_file(path);
        const auto document = load_pdf_document(bytes);
        // ASSERT ends the whole test at the first file that fails to load, and the files after it
        // go unchecked.
        ASSERT_TRUE(document.has_value()) << path;
        EXPECT_FALSE(document->is_decrypted()) << path;
        // The whole page tree of a long manual takes seconds under the sanitizers: there only
        // the first pages are listed.
        const auto pages = document->page_ids(page_count > 500 ? 3 : SIZE_MAX);
        ASSERT_EQ(pages.size(), std::min<std::size_t>(page_count, page_count > 500 ? 3 : SIZE_MAX))
            << path;
        std::size_t content_bytes = 0;
        // Only the first three pages, or fewer in a shorter file, are decoded. Each one must end
        // with an empty failure message.
        for (std::size_t i = 0; i < std::min<std::size_t>(3, pages.size()); ++i) {
            const auto page = document->find_object(pages[i]);
            ASSERT_TRUE(page.has_value()) << path << " page " << i + 1;
            std::string failure;
            content_bytes += decode_contents(*document, *page, failure);
            EXPECT_EQ(failure, "") << path << " page " << i + 1;
        }
        EXPECT_GT(content_bytes, 0u) << path;
    }
    // The skip comes after the loop, so the files that are installed are still checked before it.
    if (read == 0) GTEST_SKIP() << "none of the Debian PDFs is installed";
}

}  // namespace
}  // namespace tessivo::cv::pdf
