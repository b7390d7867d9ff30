#include "keywords.hpp"

#include "linear_re.hpp"

#include <gtest/gtest.h>

#include "printable.hpp"

namespace tessivo {
namespace {

struct WordStartCase {
    const char* keyword;
    const char* text;
    bool expected;
    friend void PrintTo(const WordStartCase& c, std::ostream* os) {
        *os << testing_support::printable(c.keyword) << " in "
            << testing_support::printable(c.text);
    }
};

class WordStartTest : public testing::TestWithParam<WordStartCase> {};

TEST_P(WordStartTest, MatchesOnlyWhereAWordStarts) {
    const WordStartCase& c = GetParam();
    Criteria criteria;
    criteria.keywords = {c.keyword};
    CompiledSearch search = compile_search(criteria);
    ASSERT_EQ(search.patterns.size(), 1u);
    EXPECT_EQ(matches_at_word_start(search.patterns[0], c.text), c.expected)
        << "keyword '" << c.keyword << "' in '" << c.text << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Table, WordStartTest,
    testing::Values(
        // Whitespace between words also matches "-" and "_", but something must separate them.
        WordStartCase{"data  analyst", "Data Analyst", true},
        WordStartCase{"data  analyst", "DATA-ANALYST", true},
        WordStartCase{"data  analyst", "data_analyst", true},
        WordStartCase{"data  analyst", "data - analyst", true},
        WordStartCase{"data  analyst", "dataanalyst", false},
        WordStartCase{"data analyst", "data\u3000analyst", true},
        WordStartCase{"data analyst",
                      "data\x1c"
                      "analyst",
                      true},
        WordStartCase{"data analyst", "data\u00a0\u2028analyst", true},
        WordStartCase{"data analyst", "data\u0085analyst", true},
        WordStartCase{"data analyst", "data\u200banalyst", false},  // zero width: no whitespace
        WordStartCase{"data analyst", "data.analyst", false},
        // A hyphen inside a keyword is literal.
        WordStartCase{"front-end", "Front-End", true},
        WordStartCase{"front-end", "front end", false},
        WordStartCase{"front-end", "front_end", false},
        // Only the start is tested.
        WordStartCase{"engineer", "Engineering", true},
        WordStartCase{"engineer", "ENGINEERS", true},
        WordStartCase{"engineer", "reengineer", false},
        // A rejected start restarts the search one character later, not after the match.
        WordStartCase{"neer", "engineer", false}, WordStartCase{"neer", "engineer neer", true},
        WordStartCase{"ana", "banana", false}, WordStartCase{"aa", "baaa", false},
        WordStartCase{"\u00e9a", "a\u00e9a \u00e9a", true},
        // Letters and digits of any script are word characters.
        WordStartCase{"ana", "\u00e9ana", false}, WordStartCase{"ana", "\u0663ana", false},
        WordStartCase{"ana", "_ana", false}, WordStartCase{"ana", "-ana", true},
        WordStartCase{"ana", "\u00bdana", false},  // a number (No), not a digit
        // A keyword that starts with a non-word character needs a word character before it.
        WordStartCase{".net", "asp.net", true}, WordStartCase{".net", "know .net", false},
        WordStartCase{".net", ".net developer", false}, WordStartCase{"c#", "C# developer", true},
        WordStartCase{"c#", "abc# developer", false}, WordStartCase{"c++", "C++ and c", true},
        WordStartCase{"c++", "cc", false}, WordStartCase{"$100", "pay $100", false},
        WordStartCase{"$100", "pay$100", true},
        // Escaped characters are literal.
        WordStartCase{"r&d", "R&D officer", true}, WordStartCase{"a.b", "axb", false},
        WordStartCase{"(senior)", "x(Senior)", true}, WordStartCase{"x|y", "y", false},
        WordStartCase{"[qa]", "a[QA]", true}, WordStartCase{"~tilde^", "a~TILDE^", true},
        WordStartCase{"{2}", "a{2}", true}, WordStartCase{"\\d", "x\\d", true},
        WordStartCase{"\\d", "x5", false},
        // Case is ignored by simple Unicode case folding.
        WordStartCase{"jos\u00e9", "JOS\u00c9", true},
        WordStartCase{"kilo", "\u212aILO", true},  // KELVIN SIGN folds to k
        WordStartCase{"\u03c3\u03bf\u03c6\u03b9\u03b1", "\u03a3\u039f\u03a6\u0399\u0391", true},
        WordStartCase{"stra\u00dfe", "STRASSE", false},  // no full folding
        WordStartCase{"engineer", "", false}));

TEST(CompileSearch, OnePatternPerKeywordInOrderWithDuplicates) {
    Criteria criteria;
    criteria.keywords = {"Java", "sql", "Java"};
    CompiledSearch search = compile_search(criteria);
    ASSERT_EQ(search.patterns.size(), 3u);
    EXPECT_EQ(search.patterns[0].keyword, "Java");
    EXPECT_EQ(search.patterns[1].keyword, "sql");
    EXPECT_EQ(search.patterns[2].keyword, "Java");
    EXPECT_EQ(&search.criteria, &criteria);
    EXPECT_EQ(search.ocr.engines(), 0u);
}

TEST(CompileSearch, NoKeywordsNoPatterns) {
    Criteria criteria;
    EXPECT_TRUE(compile_search(criteria).patterns.empty());
}

TEST(CompileLinearDeathTest, RefusedPatternIsAnInternalFault) {
    EXPECT_EXIT(compile_linear("(", "keyword pattern"), testing::ExitedWithCode(101),
                "keyword pattern: ");
}

}  // namespace
}  // namespace tessivo
