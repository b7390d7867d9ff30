#pragma once
// The keywords of a command, compiled once before the scan, and the word-start test that the
// message matcher runs with them.

#include <string>
#include <string_view>
#include <vector>

#include "criteria.hpp"
#include "cv/cv.hpp"
#include "linear_re.hpp"
#include "pyre.hpp"

namespace tessivo {

// The longest keyword a command takes, in characters. Both engines' compiled patterns grow with
// the keyword, and the backtracking one has a fixed ceiling (64 Ki code units) that keywords of
// about 13,000 characters reach; no word or phrase comes near this bound.
inline constexpr size_t kMaxKeywordChars = 1000;

struct KeywordPattern {
    std::string keyword;  // as the user gave it; hits report this, never the pattern
    LinearRegex pattern;
};

struct CompiledSearch {
    std::vector<KeywordPattern> patterns;    // one per keyword, same order, duplicates kept
    std::vector<pyre::Regex> keyword_roles;  // the keywords as role words of the applicant test
    const Criteria& criteria;                // outlives the search
    cv::OcrPool ocr;                         // engines made by the CV reader as it needs them
};

// Case-insensitive patterns in which whitespace between words also matches "-" and "_". Every
// keyword has at most kMaxKeywordChars characters.
CompiledSearch compile_search(const Criteria& criteria);

// Whether the keyword occurs in `text` where a word starts: the character before the occurrence
// and its first character differ in being word characters. The end is never tested.
bool matches_at_word_start(const KeywordPattern& pattern, std::string_view text);

}  // namespace tessivo
