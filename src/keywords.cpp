#include "keywords.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include "detector.hpp"
#include "linear_re.hpp"
#include "pyre.hpp"
#include "pystr.hpp"

namespace tessivo {
namespace {

std::string keyword_pattern_text(std::string_view keyword) {
    // Between words: any run of Python whitespace, "-" and "_".
    const std::string separator = fmt::format("[{}\\-_]+", kPyWhitespaceClass);
    std::string text = "(?i)";
    bool first = true;
    for (std::string_view piece : pystr::split_ws(keyword)) {
        if (!first) text += separator;
        first = false;
        pyre::append_escaped(text, piece);
    }
    return text;
}

// The character that ends just before byte `pos` of valid UTF-8 text.
char32_t char_before(std::string_view text, size_t pos) {
    size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    return pystr::next_char(text, start);
}

}  // namespace

CompiledSearch compile_search(const Criteria& criteria) {
    std::vector<KeywordPattern> patterns;
    patterns.reserve(criteria.keywords.size());
    for (const std::string& keyword : criteria.keywords) {
        patterns.push_back(
            {keyword, compile_linear(keyword_pattern_text(keyword), "keyword pattern")});
    }
    return CompiledSearch{std::move(patterns), keyword_role_patterns(criteria.keywords), criteria,
                          cv::OcrPool{}};
}

bool matches_at_word_start(const KeywordPattern& pattern, std::string_view text) {
    size_t start = 0;
    re2::StringPiece found;
    while (start <= text.size()) {
        if (!pattern.pattern->Match(text, start, text.size(), RE2::UNANCHORED, &found, 1))
            return false;
        size_t s = static_cast<size_t>(found.data() - text.data());
        if (s == text.size()) return false;  // an empty occurrence at the end starts no word
        bool before = s > 0 && pystr::is_word_char(char_before(text, s));
        size_t next = s;
        bool first = pystr::is_word_char(pystr::next_char(text, next));
        if (before != first) return true;
        start = next;
    }
    return false;
}

}  // namespace tessivo
