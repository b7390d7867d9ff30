// Hostile keywords: whatever a user types after --keyword, split and compiled as the command
// compiles it, then searched for in a text.
//
// Input: the --keyword value up to the first NUL byte (command-line values are UTF-8 text without
// NUL), then the text searched.
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "cli/filter.hpp"
#include "detector.hpp"
#include "fuzz_support.hpp"
#include "keywords.hpp"
#include "pyre.hpp"
#include "pystr.hpp"

namespace {

using tessivo::fuzz::check;
namespace pystr = tessivo::pystr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto [value, rest] = tessivo::fuzz::split_first(tessivo::fuzz::as_bytes(data, size), '\0');
    // The command line refuses values that are not UTF-8 before they get here.
    if (!pystr::is_valid_utf8(value)) return 0;
    const std::string text = pystr::replace_invalid_utf8(rest);

    tessivo::cli::FilterArgs args;
    args.keyword.emplace_back(value);
    const auto criteria = tessivo::cli::resolve_filter(args, "search");
    if (!criteria) return 0;
    const tessivo::CompiledSearch search = tessivo::compile_search(*criteria);
    check(search.patterns.size() == criteria->keywords.size(), "one pattern per keyword");
    std::vector<size_t> one_by_one;
    for (size_t i = 0; i < search.patterns.size(); ++i) {
        const tessivo::KeywordPattern& pattern = search.patterns[i];
        if (tessivo::matches_at_word_start(pattern, text)) one_by_one.push_back(i);
        size_t pos = 0;
        if (pystr::is_word_char(pystr::next_char(pattern.keyword, pos))) {
            check(tessivo::matches_at_word_start(pattern, pattern.keyword),
                  "a keyword that starts a word is found in itself");
        }
    }
    check(tessivo::keywords_at_word_start(search, text) == one_by_one,
          "the one-pass search agrees with each keyword's own test");
    const std::vector<std::string> no_attachments;
    (void)tessivo::detect_applicant(text, text, no_attachments, no_attachments, text,
                                    search.keyword_roles);
    (void)tessivo::cv_signals(pystr::trim_whitespace(text), search.keyword_roles);

    // The role words found through their set, against each word's own pattern.
    const std::string folded = pystr::lowercase_with_folds(text);
    const tessivo::pyre::CheckedText x(folded);
    bool any_role = false;
    for (const std::string& keyword : criteria->keywords) {
        const std::string_view trimmed = pystr::trim_whitespace(keyword);
        if (!trimmed.empty() &&
            tessivo::whole_word_regex(pystr::lowercase_with_folds(trimmed)).is_match(x)) {
            any_role = true;
        }
    }
    check(search.keyword_roles.any_matches(x) == any_role,
          "the role words' set agrees with each word's own pattern");
    return 0;
}
