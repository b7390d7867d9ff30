// CVs as the PDF producers applicants use write them: a few lines of an invented CV per file, in
// seven scripts, made by bench/cv_corpus/make_fixtures.py (groff | ps2pdf, latex | dvips | ps2pdf,
// Chromium, wkhtmltopdf, XeLaTeX, LibreOffice, cairo, ReportLab, WeasyPrint). Each <file>.words
// lists the words on the page, read by eye against the rendered page; every one of them must be
// found by a keyword search of the file's CV text, where a word starts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "../../support/temp_dir.hpp"
#include "criteria.hpp"
#include "cv/cv.hpp"
#include "cv/fold.hpp"
#include "keywords.hpp"

namespace tessivo::cv {
namespace {

// Files whose words the extractor does not all find yet, with the cause. Each is skipped with
// the words it still misses; once it reads them all, its test fails until it leaves this table.
const std::map<std::string_view, std::string_view>& not_yet_read() {
    static const std::map<std::string_view, std::string_view> files = {
        {"cairo-arabic-1",
         "the words drawn with a lam-alef ligature glyph (\"الآن\"): cairo draws the "
         "ligature as one glyph moving left, and its two letters land out of place"},
    };
    return files;
}

constexpr const char* kFiles[] = {
    "groff-latin-1",
    "groff-latin-4",
    "dvips-latin-4",
    "chromium-hebrew-1",
    "chromium-arabic-1",
    "wkhtmltopdf-chinese-1",
    "wkhtmltopdf-japanese-1",
    "xelatex-hebrew-1",
    "xelatex-arabic-1",
    "xelatex-latin-2",
    "libreoffice-docx-latin-3",
    "libreoffice-docx-hebrew-1",
    "libreoffice-docx-cyrillic-1",
    "cairo-hebrew-2",
    "cairo-arabic-1",
    "reportlab-japanese-1",
    "weasyprint-greek-1",
};

std::filesystem::path fixture(std::string_view name, std::string_view extension) {
    return std::filesystem::path(TESSIVO_SOURCE_DIR) / "tests/cv/pdf/fixtures/producers" /
           (std::string(name) + std::string(extension));
}

std::vector<std::string> read_words(std::string_view name) {
    const std::string text = testing_support::read_file(fixture(name, ".words").string());
    std::vector<std::string> words;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) words.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// The words of `words` that a keyword search of `text` does not find where a word starts.
std::vector<std::string> missing_words(const std::vector<std::string>& words,
                                       const std::string& text) {
    Criteria criteria;
    criteria.keywords = words;
    const CompiledSearch search = compile_search(criteria);
    const std::vector<size_t> found = keywords_at_word_start(search, text);
    std::vector<std::string> missing;
    for (size_t i = 0; i < words.size(); ++i) {
        if (!std::ranges::binary_search(found, i)) missing.push_back(words[i]);
    }
    return missing;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

class ProducerPdfTest : public testing::TestWithParam<const char*> {};

TEST_P(ProducerPdfTest, EveryWordOnThePageIsFoundWhereAWordStarts) {
    const std::string_view name = GetParam();
    const std::string bytes = testing_support::read_file(fixture(name, ".pdf").string());
    ASSERT_FALSE(bytes.empty()) << "missing fixture " << name;
    const std::vector<std::string> words = read_words(name);
    ASSERT_FALSE(words.empty()) << "missing word list of " << name;

    // The text a keyword search reads: presentation forms folded, as for every CV.
    const std::string text = fold_presentation_forms(read_document_text(DocumentKind::Pdf, bytes));
    const std::vector<std::string> missing = missing_words(words, text);
    const auto known = not_yet_read().find(name);
    if (known != not_yet_read().end()) {
        ASSERT_FALSE(missing.empty())
            << name << " is read in full now: remove it from not_yet_read()";
        GTEST_SKIP() << known->second << "; missing " << missing.size() << " of " << words.size()
                     << ": " << joined(missing);
    }
    EXPECT_THAT(missing, testing::IsEmpty()) << "missing: " << joined(missing) << "\nCV text:\n"
                                             << text;
}

INSTANTIATE_TEST_SUITE_P(Producers, ProducerPdfTest, testing::ValuesIn(kFiles),
                         [](const testing::TestParamInfo<const char*>& param) {
                             std::string name = param.param;
                             std::ranges::replace(name, '-', '_');
                             return name;
                         });

TEST(ProducerPdfTest, NotYetReadNamesOnlyFixtures) {
    for (const auto& [name, cause] : not_yet_read()) {
        EXPECT_TRUE(std::ranges::find(kFiles, name) != std::end(kFiles)) << name;
    }
}

}  // namespace
}  // namespace tessivo::cv
