#include "keywords.hpp"

#include <re2/re2.h>

#include <fmt/format.h>
#include <unordered_map>

#include "linear_re.hpp"
#include "pyre.hpp"
#include "pystr.hpp"

namespace tessivo {
namespace {

constexpr std::string_view kWhat = "keyword pattern";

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

bool word_start_match(const re2::RE2& pattern, std::string_view text) {
    size_t start = 0;
    re2::StringPiece found;
    while (start <= text.size()) {
        if (!pattern.Match(text, start, text.size(), RE2::UNANCHORED, &found, 1)) return false;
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

}  // namespace

CompiledSearch compile_search(const Criteria& criteria, int64_t set_memory) {
    std::vector<KeywordPattern> patterns;
    patterns.reserve(criteria.keywords.size());
    KeywordSet keyword_set;
    keyword_set.pattern_of.reserve(criteria.keywords.size());
    std::vector<std::string> texts;  // the distinct patterns
    std::unordered_map<std::string, size_t> index_of;
    for (const std::string& keyword : criteria.keywords) {
        std::string text = keyword_pattern_text(keyword);
        auto [it, added] = index_of.try_emplace(text, texts.size());
        if (added) {
            keyword_set.first_keyword.push_back(patterns.size());
            patterns.push_back(
                {keyword, Lazy<LinearRegex>([text] { return compile_linear(text, kWhat); })});
            texts.push_back(std::move(text));
        } else {
            patterns.push_back({keyword, patterns[keyword_set.first_keyword[it->second]].pattern});
        }
        keyword_set.pattern_of.push_back(it->second);
    }
    if (texts.size() >= kMinKeywordSetPatterns)
        keyword_set.set = LinearSet::build(texts, set_memory, kWhat);
    return CompiledSearch{std::move(patterns), std::move(keyword_set),
                          KeywordRoles(criteria.keywords, set_memory), criteria, cv::OcrSlot{}};
}

bool matches_at_word_start(const KeywordPattern& pattern, std::string_view text) {
    return word_start_match(**pattern.pattern, text);
}

std::vector<bool> keywords_at_word_start(const CompiledSearch& search, std::string_view text) {
    const KeywordSet& ks = search.keyword_set;
    std::vector<bool> distinct(ks.first_keyword.size(), false);
    auto test = [&](size_t d) {
        distinct[d] = matches_at_word_start(search.patterns[ks.first_keyword[d]], text);
    };
    std::vector<int> candidates;
    // A pattern that occurs nowhere in the text cannot occur where a word starts: the exact test
    // runs only for the ones the set reports.
    if (ks.set && ks.set->find(text, candidates)) {
        for (int d : candidates) test(static_cast<size_t>(d));
    } else {
        for (size_t d = 0; d < distinct.size(); ++d) test(d);
    }
    std::vector<bool> found(search.patterns.size());
    for (size_t i = 0; i < found.size(); ++i) found[i] = distinct[ks.pattern_of[i]];
    return found;
}

}  // namespace tessivo
