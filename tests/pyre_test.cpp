/*
 * Tests for running Python-syntax regular expressions. translate_py_pattern rewrites only the
 * constructs whose meaning differs: the whitespace and word classes, \b, $, \Z and a literal "]"
 * or "[" inside a class. compile_py_regex translates the pattern and then compiles it. Search,
 * is_match and find_all are checked against Python's results on UTF-8 text, covering start
 * positions, absent groups, empty matches, invalid bytes and a backtracking limit. CheckedText
 * validates a text once so several searches can reuse it. Unsupported or refused input ends the
 * process with exit code 101 and a message, which EXPECT_EXIT matches.
 */
#include "pyre.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tessivo::pyre {
namespace {

using testing::HasSubstr;

// Python's whitespace and word classes as the translation spells them.
const std::string kWs =
    R"(\t-\r\x1c- \x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000})";
// Python's \w as a class body: any letter, any number and "_", so digits of other scripts and
// fractions such as U+00BD count as word characters.
const std::string kWord = R"(\p{L}\p{N}_)";
// \b becomes two lookaround alternatives, a word character behind and none ahead or the reverse;
// at either end of the text the missing side counts as a non-word character.
const std::string kBoundary =
    "(?:(?<=[" + kWord + "])(?![" + kWord + "])|(?<![" + kWord + "])(?=[" + kWord + "]))";

using Span = std::pair<size_t, size_t>;

// Returns byte offsets of the whole match, or nullopt when there is none; start is passed through
// for the mid-text tests.
std::optional<Span> span_of(const Regex& re, std::string_view text, size_t start = 0) {
    const std::optional<Match> m = re.search(text, start);
    if (!m) return std::nullopt;
    return Span{m->start(), m->end()};
}

TEST(Translate, RewritesOnlyTheConstructsThatDiffer) {
    struct Case {
        std::string pattern;
        std::string translated;
    };
    // \s, \S, \w and \W expand into brackets and merge into an enclosing class. $ becomes a
    // lookahead for an optional final newline and then the end. \Z becomes \z. An escaped
    // backslash, [$], [\b], [\Z], \d, escaped non-ASCII characters and unterminated patterns pass
    // through unchanged.
    const Case cases[] = {
        {R"(\s+)", "[" + kWs + "]+"},
        {R"(\S)", "[^" + kWs + "]"},
        {R"([\s,])", "[" + kWs + ",]"},
        {R"([^\w.])", "[^" + kWord + ".]"},
        {R"(\W)", "[^" + kWord + "]"},
        {R"(\bcv\b)", kBoundary + "cv" + kBoundary},
        {R"(x$)", R"(x(?=\n?\z))"},
        {R"(^end\Z)", R"(^end\z)"},
        {"[]a]", R"([\]a])"},
        {"[^]a]", R"([^\]a])"},
        {"[a[b]", R"([a\[b])"},
        {R"(\\s)", R"(\\s)"},
        {"[$]", "[$]"},
        {R"([\b])", R"([\b])"},
        {R"([\Z])", R"([\Z])"},
        {R"((?<!\w)x(?!\w))", "(?<![" + kWord + "])x(?![" + kWord + "])"},
        {R"(\d+\.\(\é)", R"(\d+\.\(\é)"},
        {"a\\", "a\\"},
        {"[", "["},
        {"[^", "[^"},
        {"a]b", "a]b"},
        // A "-" after a class escape is a literal only before "]"; the body ends in "_" or a
        // code point, so the engine reads "-]" as it does.
        {R"([\w-])", "[" + kWord + "-]"},
        {R"([^\s-])", "[^" + kWs + "-]"},
        {R"([-\w])", "[-" + kWord + "]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(translate_py_pattern(c.pattern), c.translated) << c.pattern;
    }
}

// \S or \W inside a class is refused whether or not the class is negated; the process exits with
// 101 and quotes the whole Python pattern. compile_py_regex reaches the same check.
TEST(Translate, NegatedClassEscapeInsideAClassIsAFault) {
    EXPECT_EXIT(translate_py_pattern(R"([\S])"), testing::ExitedWithCode(101),
                HasSubstr(R"(negated class escape inside a class is not supported: [\S])"));
    EXPECT_EXIT(compile_py_regex(R"(a[^\W])", false), testing::ExitedWithCode(101),
                HasSubstr(R"(negated class escape inside a class is not supported: a[^\W])"));
}

// CPython refuses these too ("bad character range"): a class escape cannot start a range.
TEST(Compile, RangeFromAClassEscapeIsAFault) {
    for (const char* pattern : {R"([\s-x])", R"([\w-.])", R"([\w-\s])", R"([\w--])"}) {
        EXPECT_EXIT(compile_py_regex(pattern, false), testing::ExitedWithCode(101),
                    HasSubstr("bad pattern"))
            << pattern;
    }
}

TEST(Compile, RefusedPatternIsAFaultNamingBothForms) {
    EXPECT_EXIT(
        compile_py_regex("(\"\t\x01$", false), testing::ExitedWithCode(101),
        HasSubstr(R"x(bad pattern "(\"\t\u{1}$" -> "(\"\t\u{1}(?=\\n?\\z)": missing closing)x"));
}

TEST(Search, PythonClassesAndAnchors) {
    struct Case {
        std::string_view pattern;
        bool ignore_case;
        std::string_view text;
        std::optional<Span> span;
    };
    // Spans are byte offsets. \x1c plus U+3000 (three bytes) span 1..5, and "." skips the newline
    // and covers the two-byte U+00E9 as 1..3. $ matches before one final newline but not before
    // two, while \Z accepts no newline at all. U+180E and U+200B are not whitespace.
    const Case cases[] = {
        {R"(\bcv\b)", false, "my cv.", Span{3, 5}},
        {R"(\bcv\b)", false, "\u00e9cv",
         std::nullopt},  // a letter of another script is a word char
        {R"(\bcv\b)", false, "\u0663cv", std::nullopt},  // and so is a digit of another script
        {R"(\bcv\b)", false, "cv\u00b7", Span{0, 2}},
        {"x$", false, "ax", Span{1, 2}},
        {"x$", false, "ax\n", Span{1, 2}},
        {"x$", false, "ax\n\n", std::nullopt},
        {R"(^end\Z)", false, "end\n", std::nullopt},
        {R"(^end\Z)", false, "end", Span{0, 3}},
        {R"(\s+)", false, "a\x1c\u3000b", Span{1, 5}},
        {R"(\s)", false, "\u180e\u200b", std::nullopt},
        {R"(\w+)", false, "--\u00e9t\u00e9_\u00bd--", Span{2, 10}},
        {"cv", true, "My CV", Span{3, 5}},
        {".", false, "\n\u00e9", Span{1, 3}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(span_of(compile_py_regex(c.pattern, c.ignore_case), c.text), c.span)
            << c.pattern << " on " << testing::PrintToString(c.text);
    }
}

// start only sets where matching begins. "^" still means the start of the text, and look-behind
// and \b see the bytes before start. A start past the end is clamped to the length, so "$" matches
// at 2..2 in "ab".
TEST(Search, StartPositionKeepsTheTextAroundIt) {
    const Regex caret = compile_py_regex("^a", false);
    EXPECT_EQ(span_of(caret, "aa", 1), std::nullopt);  // "^" is the real start only
    const Regex behind = compile_py_regex(R"((?<=x)a)", false);
    EXPECT_EQ(span_of(behind, "xa", 1), (Span{1, 2}));  // look-behind sees what precedes start
    const Regex boundary = compile_py_regex(R"(\ba)", false);
    // From 1 in "ba a", the "a" at 1 follows "b" and has no boundary, so the first hit is the "a"
    // after the space at 3.
    EXPECT_EQ(span_of(boundary, "ba a", 1), (Span{3, 4}));
    EXPECT_EQ(span_of(compile_py_regex("$", false), "ab", 7), (Span{2, 2}));  // start is clamped
}

// groups has one entry per capture group plus the whole match, so two groups give a size of 3. A
// group that did not take part is empty, and group() returns nullopt for it and for an index past
// the end, such as 7.
TEST(Search, GroupsThatDidNotTakePartAreAbsent) {
    const Regex re = compile_py_regex("(a)|(b)", false);
    const std::optional<Match> m = re.search("xb");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->groups.size(), 3u);
    EXPECT_FALSE(m->groups[1]);
    EXPECT_EQ(m->group("xb", 2), "b");
    EXPECT_EQ(m->group("xb", 1), std::nullopt);
    EXPECT_EQ(m->group("xb", 7), std::nullopt);
}

// Nested quantifiers over 40 letters followed by "!" need exponential backtracking. Hitting the
// engine's limit is reported as no match, not as an exit.
TEST(Search, BacktrackingLimitCountsAsNoMatch) {
    const Regex re = compile_py_regex(R"(^(\w+\s?)*$)", false);
    const std::string text = std::string(40, 'a') + "!";
    EXPECT_EQ(re.search(text), std::nullopt);
}

// Each text contains "a" but also a bad byte: a lone 0xFF, a truncated C3, or an encoded
// surrogate. All three calls report no match. The substring taken from CheckedText inherits the
// failed check, so even a well-formed "a" prefix does not match.
TEST(Search, InvalidUtf8TextIsNoMatch) {
    const Regex re = compile_py_regex("a", false);
    for (std::string_view text : {"ab\xff",
                                  "\xff"
                                  "a",
                                  "a\xC3", "a\xED\xA0\x80"}) {
        EXPECT_EQ(re.search(text), std::nullopt) << testing::PrintToString(text);
        EXPECT_FALSE(re.is_match(text));
        EXPECT_TRUE(re.find_all(text).empty());
        const CheckedText checked(text);
        EXPECT_FALSE(checked.valid());
        EXPECT_FALSE(re.is_match(checked));
        EXPECT_FALSE(re.is_match(checked.substr(0, 1)));  // a part of it is not checked again
    }
}

static_assert(!std::is_constructible_v<CheckedText, std::string>);  // a temporary would dangle
static_assert(std::is_constructible_v<CheckedText, const std::string&>);

TEST(Search, CheckedTextServesManySearches) {
    const std::string text = "caf\u00e9 a\u00e9b";
    const CheckedText checked(text);
    ASSERT_TRUE(checked.valid());
    EXPECT_EQ(checked.view().data(), text.data());
    const Regex word = compile_py_regex(R"(\w+)", false);
    const std::optional<Match> first = word.search(checked);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->group(text, 0), "caf\u00e9");
    EXPECT_EQ(word.search(checked, first->end())->group(text, 0), "a\u00e9b");
    EXPECT_TRUE(compile_py_regex("^a", false).is_match(checked.substr(6)));
    EXPECT_EXIT((void)checked.substr(4), testing::ExitedWithCode(101),
                HasSubstr("inside a character"));
    EXPECT_EXIT((void)word.search(checked, 4), testing::ExitedWithCode(101),
                HasSubstr("inside a character"));
}

// After an empty match at p, the next match may start at p only if it is non-empty. So "x*" on
// "abxd" gives 2..3 and then an empty 3..3, and "|a" gives 0..0 and then 0..1. The empty pattern
// on a two-byte character matches at 0 and 2, skipping byte 1.
TEST(FindAll, FollowsPythonRulesForEmptyMatches) {
    struct Case {
        std::string_view pattern;
        std::string_view text;
        std::vector<Span> spans;
    };
    const Case cases[] = {
        {"x*", "abxd", {{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 4}}},
        {R"(\w+)", "\u00e9t\u00e9 a", {{0, 5}, {6, 7}}},
        {"", "\u00e9", {{0, 0}, {2, 2}}},  // never inside a character
        {"|a", "aa", {{0, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 2}}},
        {"a", "", {}},
    };
    for (const Case& c : cases) {
        std::vector<Span> spans;
        for (const Match& m : compile_py_regex(c.pattern, false).find_all(c.text)) {
            spans.emplace_back(m.start(), m.end());
        }
        EXPECT_EQ(spans, c.spans) << c.pattern << " on " << testing::PrintToString(c.text);
    }
}

// Four threads share one const Regex and each runs 500 find_all calls over three words; exactly
// 1500 per thread shows that the concurrent calls did not disturb one another's results.
TEST(FindAll, SharedRegexIsSafeAcrossThreads) {
    const Regex re = compile_py_regex(R"(\b\w+\b)", false);
    std::vector<std::thread> threads;
    std::vector<size_t> counts(4);
    for (size_t i = 0; i < counts.size(); ++i) {
        threads.emplace_back([&re, &counts, i] {
            for (int round = 0; round < 500; ++round)
                counts[i] += re.find_all("one two three").size();
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counts, std::vector<size_t>(4, 1500));
}

// A default-constructed Regex holds no compiled pattern, and searching it exits with 101.
TEST(Regex, NeverCompiledIsAFault) {
    const Regex empty;
    EXPECT_EXIT(empty.search("a"), testing::ExitedWithCode(101), HasSubstr("never compiled"));
}

}  // namespace
}  // namespace tessivo::pyre
