// DOCX body text against pandoc's plain-text writer, on documents written by real programs
// (pandoc, LibreOffice): the same words in the same order once pandoc's layout (list markers,
// table rules) is taken out. Tabs and line breaks separate words as pandoc's do, so the
// documents of the source tree join none; where a document of TESSIVO_DOCX_DIR (a folder of
// more .docx files to compare, for example a collection of real CVs) has pandoc write a blank
// that we do not, our word is the two words joined, which is reported; nothing else may differ.
// Skipped without pandoc.

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "../support/bounded_wait.hpp"
#include "../support/temp_dir.hpp"
#include "cv/docx.hpp"
#include "pystr.hpp"

namespace tessivo::cv {
namespace {

namespace fs = std::filesystem;

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// pandoc's plain text of the document, or the sentence that says why there is none.
std::expected<std::string, std::string> pandoc_text(const fs::path& path) {
    const testing_support::TempDir dir;
    const std::string plain = dir / "plain.txt";
    const auto ran =
        testing_support::run_shell("pandoc --from docx --to plain --wrap=none " +
                                   shell_quoted(path.string()) + " > " + shell_quoted(plain));
    if (!ran) return std::unexpected(ran.error());
    if (*ran != 0) return std::unexpected("pandoc exited with " + std::to_string(*ran));
    return testing_support::read_file(plain);
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view w : pystr::split_ws(text)) out.emplace_back(w);
    return out;
}

// pandoc's text without its table rules and list markers.
std::vector<std::string> pandoc_words(const fs::path& path) {
    const std::expected<std::string, std::string> text = pandoc_text(path);
    if (!text) {
        ADD_FAILURE() << path << ": " << text.error();
        return {};
    }
    static const std::regex rule(R"([ -]*-[ -]*)");
    static const std::regex marker(
        R"(^\s*(?:[-*+]|\(?[0-9]+[.)]|[a-zA-Z][.)]|[ivxlcdm]+[.)])\s{2,})");
    std::string kept;
    for (std::string_view line : pystr::split_lines(*text)) {
        const std::string l(line);
        if (std::regex_match(l, rule)) continue;
        kept += std::regex_replace(l, marker, "", std::regex_constants::format_first_only) + "\n";
    }
    return words(kept);
}

// Each of our words is one of pandoc's words or several consecutive ones joined; returns how
// many were joined, or a description of the first real difference.
std::variant<size_t, std::string> compare(const std::vector<std::string>& ours,
                                          const std::vector<std::string>& theirs) {
    size_t joined = 0;
    size_t j = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        std::string built;
        const size_t start = j;
        while (j < theirs.size() && built.size() < ours[i].size() &&
               ours[i].compare(built.size(), theirs[j].size(), theirs[j]) == 0) {
            built += theirs[j++];
        }
        if (built != ours[i]) {
            return "word " + std::to_string(i) + ": ours \"" + ours[i] + "\", pandoc \"" +
                   (start < theirs.size() ? theirs[start] : std::string("(end)")) + "\"";
        }
        joined += j - start - 1;
    }
    if (j != theirs.size()) return "pandoc has more words from \"" + theirs[j] + "\" on";
    return joined;
}

std::vector<fs::path> documents() {
    std::vector<fs::path> paths = {
        fs::path(TESSIVO_SOURCE_DIR) / "examples/assets/cv-nadia-okafor.docx",
        fs::path(TESSIVO_SOURCE_DIR) / "tests/cv/fixtures/libreoffice-cv.docx",
        fs::path(TESSIVO_SOURCE_DIR) / "tests/cv/fixtures/libreoffice-readme.docx",
        fs::path(TESSIVO_SOURCE_DIR) / "tests/cv/fixtures/pandoc-readme.docx",
    };
    if (const char* dir = std::getenv("TESSIVO_DOCX_DIR")) {
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file() && entry.path().extension() == ".docx")
                paths.push_back(entry.path());
        }
    }
    return paths;
}

TEST(DocxAgainstPandoc, SameWordsInTheSameOrder) {
    const auto version = testing_support::run_shell("pandoc --version >/dev/null 2>&1");
    ASSERT_TRUE(version) << version.error();
    if (*version != 0) GTEST_SKIP() << "pandoc is not installed";
    for (const fs::path& path : documents()) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        Result<std::string> text = docx_to_text(bytes);
        ASSERT_TRUE(text) << path << ": " << text.error().message;
        const auto result = compare(words(*text), pandoc_words(path));
        if (const std::string* difference = std::get_if<std::string>(&result)) {
            ADD_FAILURE() << path << ": " << *difference;
        } else {
            if (path.string().starts_with(TESSIVO_SOURCE_DIR)) {
                EXPECT_EQ(std::get<size_t>(result), 0u) << path << ": words joined";
            }
            RecordProperty(path.filename().string(),
                           std::to_string(std::get<size_t>(result)) + " words joined");
        }
    }
}

}  // namespace
}  // namespace tessivo::cv
