#include "keywords.hpp"

#include "linear_re.hpp"

#include <gmock/gmock.h>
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

// The one-pass search must give, for every keyword, exactly what the keyword's own test gives,
// whether the set is used, cannot be built (a tiny budget) or is not worth building.
struct KeywordSetCase {
    std::vector<std::string> keywords;
    const char* text;
    friend void PrintTo(const KeywordSetCase& c, std::ostream* os) {
        *os << c.keywords.size() << " keywords in " << testing_support::printable(c.text);
    }
};

class KeywordSetTest : public testing::TestWithParam<KeywordSetCase> {};

TEST_P(KeywordSetTest, AgreesWithEachKeywordsOwnTest) {
    const KeywordSetCase& c = GetParam();
    Criteria criteria;
    criteria.keywords = c.keywords;
    // Each keyword on its own, searched without any set.
    std::vector<size_t> expected;
    for (size_t i = 0; i < c.keywords.size(); ++i) {
        Criteria alone;
        alone.keywords = {c.keywords[i]};
        CompiledSearch search = compile_search(alone);
        ASSERT_FALSE(search.keyword_set.set.has_value());
        if (matches_at_word_start(search.patterns[0], c.text)) expected.push_back(i);
    }
    const bool worth_a_set = [&] {
        CompiledSearch search = compile_search(criteria);
        return search.keyword_set.keywords_of.size() >= kMinKeywordSetPatterns;
    }();
    for (int64_t budget : {kLinearSetMemory, int64_t{1} << 20, int64_t{20000}, int64_t{1}}) {
        CompiledSearch search = compile_search(criteria, budget);
        if (budget == kLinearSetMemory) {
            EXPECT_EQ(search.keyword_set.set.has_value(), worth_a_set);
        }
        if (budget == 1) {
            EXPECT_FALSE(search.keyword_set.set.has_value());
        }
        EXPECT_EQ(keywords_at_word_start(search, c.text), expected) << "budget " << budget;
    }
}

const std::vector<std::string> kMixed = {"data  analyst", "Front-End",   "engineer", "neer",
                                         "ana",           ".net",        "c++",      "jos\u00e9",
                                         "r&d",           "data analyst"};

INSTANTIATE_TEST_SUITE_P(
    Table, KeywordSetTest,
    testing::Values(
        KeywordSetCase{kMixed, "DATA-ANALYST and front-end engineer neer at asp.net, C++ R&D"},
        KeywordSetCase{kMixed, "data_analyst Jos\u00c9 banana reengineer .net"},
        KeywordSetCase{kMixed, "dataanalyst front end"}, KeywordSetCase{kMixed, ""},
        // Separators of every kind between the words of a phrase, and none.
        KeywordSetCase{{"zanzibar analyst", "zanzibar", "analyst", "qa"},
                       "ZANZIBAR\u3000analyst; zanzibar__-analyst; zanzibaranalyst"},
        KeywordSetCase{{"zanzibar analyst", "zanzibar", "analyst", "qa"}, "Zanzibar\u200banalyst"},
        // Case folding beyond ASCII, and no full folding.
        KeywordSetCase{{"kilo", "\u03c3\u03bf\u03c6\u03b9\u03b1", "stra\u00dfe", "jos\u00e9"},
                       "\u212aILO \u03a3\u039f\u03a6\u0399\u0391 STRASSE Jos\u00e9"},
        // Where a word starts: the first occurrence may be inside a word, a later one not.
        KeywordSetCase{{"ana", "nan", "banana", "an"}, "bananas, ananas and naan"},
        KeywordSetCase{{"ana", "nan", "banana", "an"}, "\u00e9ana \u0663ana _ana -ana"},
        // A keyword that is a prefix of another, and one that is a part of another.
        KeywordSetCase{{"java", "javascript", "script", "scripting"}, "JavaScript scripting"},
        KeywordSetCase{{"java", "javascript", "script", "scripting"}, "typescript, javas"},
        // Duplicates, also written differently, share one pattern and one answer.
        KeywordSetCase{{"sql", "SQL", "sql", "my  sql", "my sql", "sql"}, "MySQL and my-sql"},
        // Keywords that start with a non-word character.
        KeywordSetCase{{".net", "c#", "$100", "(senior)"}, "asp.net C# pay$100 x(Senior)"},
        KeywordSetCase{{".net", "c#", "$100", "(senior)"}, ".net c# $100 (senior)"}));

TEST(CompileSearch, DuplicatesShareOnePatternAndCompileNothingAhead) {
    Criteria criteria;
    criteria.keywords = {"Java", "sql", "java", "Java", "data  analyst", "data analyst"};
    CompiledSearch search = compile_search(criteria);
    using testing::ElementsAre;
    EXPECT_THAT(search.keyword_set.keywords_of,
                ElementsAre(ElementsAre(0, 3), ElementsAre(1), ElementsAre(2), ElementsAre(4, 5)));
    for (const KeywordPattern& p : search.patterns) EXPECT_FALSE(p.pattern.made());
    EXPECT_THAT(keywords_at_word_start(search, "Java, not SQL"), ElementsAre(0, 1, 2, 3));
    // Only the keywords the set reported were compiled.
    EXPECT_TRUE(search.patterns[0].pattern.made());
    EXPECT_TRUE(search.patterns[3].pattern.made());
    EXPECT_FALSE(search.patterns[4].pattern.made());
}

TEST(CompileLinearDeathTest, RefusedPatternIsAnInternalFault) {
    EXPECT_EXIT(compile_linear("(", "keyword pattern"), testing::ExitedWithCode(101),
                "keyword pattern: ");
}

}  // namespace
}  // namespace tessivo
