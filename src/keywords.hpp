#pragma once
// The keywords of a command, compiled once before the scan, and the word-start test that the
// message matcher runs with them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "criteria.hpp"
#include "cv/cv.hpp"
#include "detector.hpp"
#include "lazy.hpp"
#include "linear_re.hpp"

namespace tessivo {

// The longest keyword a command takes, in characters. Both engines' compiled patterns grow with
// the keyword, and the backtracking one has a fixed ceiling (64 Ki code units) that keywords of
// about 13,000 characters reach; no word or phrase comes near this bound.
inline constexpr size_t kMaxKeywordChars = 1000;

// From this many distinct keyword patterns on, one pass of a LinearSet over a text picks the
// few keywords worth the exact test; below it, testing each keyword costs no more.
inline constexpr size_t kMinKeywordSetPatterns = 3;

struct KeywordPattern {
    std::string keyword;  // as the user gave it; hits report this, never the pattern
    // Compiled on first use (a command of thousands of keywords needs only those that a text
    // can hold); keywords with the same pattern share it.
    Lazy<LinearRegex> pattern;
};

// The distinct patterns of the keywords, and the set over them.
struct KeywordSet {
    std::vector<std::vector<size_t>> keywords_of;  // per distinct pattern: its keywords, ascending
    std::optional<LinearSet> set;  // absent with few patterns or beyond its memory budget
};

struct CompiledSearch {
    std::vector<KeywordPattern> patterns;  // one per keyword, same order, duplicates kept
    KeywordSet keyword_set;
    KeywordRoles keyword_roles;  // the keywords as role words of the applicant test
    const Criteria& criteria;    // outlives the search
    cv::OcrPool ocr;             // engines made by the CV reader as it needs them
    cv::MemoryGate memory;       // the decoded data of the attachments being read
};

// Case-insensitive patterns in which whitespace between words also matches "-" and "_". Every
// keyword has at most kMaxKeywordChars characters. `set_memory` bounds each one-pass set.
CompiledSearch compile_search(const Criteria& criteria, int64_t set_memory = kLinearSetMemory);

// Whether the keyword occurs in `text` where a word starts: the character before the occurrence
// and its first character differ in being word characters. The end is never tested.
bool matches_at_word_start(const KeywordPattern& pattern, std::string_view text);

// The keywords of the search for which matches_at_word_start holds in `text`: their indices in
// `patterns`, ascending.
std::vector<size_t> keywords_at_word_start(const CompiledSearch& search, std::string_view text);

}  // namespace tessivo
