/*
 * Turns each keyword into a case-insensitive pattern and groups keywords whose patterns are
 * identical, so that they share one lazily compiled regex. With enough distinct patterns, it also
 * builds a one-pass set over them. keywords_at_word_start uses the set to pick candidate patterns,
 * or tries all of them when the set is absent or gives up. It then runs the exact word-start test
 * once per candidate and credits every keyword that shares that pattern.
 */
#include "keywords.hpp"

#include <re2/re2.h>

#include <fmt/format.h>
#include <algorithm>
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
    // Splitting on whitespace makes "job offer" and "job   offer" give the same text, so they
    // share one pattern below.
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
    // Steps back over UTF-8 continuation bytes, at most three, to reach the lead byte of a
    // character of up to four bytes.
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
        // Resumes one character past this occurrence's start. For "cat" in "concat cat", the
        // occurrence at byte 3 is rejected (n and c are both word characters), and the search
        // finds byte 7, where a blank comes before it.
        start = next;
    }
    return false;
}

}  // namespace

CompiledSearch compile_search(const Criteria& criteria, int64_t set_memory) {
    std::vector<KeywordPattern> patterns;
    patterns.reserve(criteria.keywords.size());
    KeywordSet keyword_set;
    std::vector<std::string> texts;  // the distinct patterns
    std::unordered_map<std::string, size_t> index_of;
    for (const std::string& keyword : criteria.keywords) {
        std::string text = keyword_pattern_text(keyword);
        auto [it, added] = index_of.try_emplace(text, texts.size());
        // Null for a new pattern text; otherwise the keyword list of the earlier keyword with the
        // same text.
        std::vector<size_t>* same = added ? nullptr : &keyword_set.keywords_of[it->second];
        if (same == nullptr) {
            patterns.push_back(
                {keyword, Lazy<LinearRegex>([text] { return compile_linear(text, kWhat); })});
            keyword_set.keywords_of.emplace_back();
            same = &keyword_set.keywords_of.back();
            texts.push_back(std::move(text));
        } else {
            // Copying the Lazy shares its cell, so the regex is compiled once for every keyword of
            // this text.
            patterns.push_back({keyword, patterns[same->front()].pattern});
        }
        // Indices are pushed in keyword order, which keeps each list ascending.
        same->push_back(patterns.size() - 1);
    }
    if (texts.size() >= kMinKeywordSetPatterns)
        keyword_set.set = LinearSet::build(texts, set_memory, kWhat);
    return CompiledSearch{
        std::move(patterns),
        std::move(keyword_set),
        KeywordRoles(criteria.keywords, set_memory),
        criteria,
        cv::OcrPool{},
        cv::MemoryGate(cv::kMemoryBudget, cv::kMemoryAccountLimit, cv::kTextAccountLimit)};
}

bool matches_at_word_start(const KeywordPattern& pattern, std::string_view text) {
    return word_start_match(**pattern.pattern, text);
}

std::vector<size_t> keywords_at_word_start(const CompiledSearch& search, std::string_view text) {
    const std::vector<std::vector<size_t>>& keywords_of = search.keyword_set.keywords_of;
    std::vector<size_t> found;
    auto test = [&](size_t d) {
        const std::vector<size_t>& keywords = keywords_of[d];
        // All keywords of a distinct pattern share its regex, so testing the first one decides for
        // all of them.
        if (matches_at_word_start(search.patterns[keywords.front()], text))
            found.insert(found.end(), keywords.begin(), keywords.end());
    };
    std::vector<int> candidates;
    // A pattern that occurs nowhere in the text cannot occur where a word starts: the exact test
    // runs only for the ones the set reports.
    const std::optional<LinearSet>& set = search.keyword_set.set;
    if (set && set->find(text, candidates)) {
        for (int d : candidates) test(static_cast<size_t>(d));
    } else {
        for (size_t d = 0; d < keywords_of.size(); ++d) test(d);
    }
    // Groups are appended in pattern order, so keyword indices from different groups can
    // interleave; sorting gives the ascending order the header promises.
    std::ranges::sort(found);
    return found;
}

}  // namespace tessivo
