/*
 * Tests the applicant detector. detect_applicant decides from a subject, body, attachment names,
 * links and CV text whether a message is a job application. cv_signals lists which of six signals
 * a CV text shows: experience, education, skills, dates, contact and role. Keywords join the role
 * words through keyword_role_patterns, which the helpers call on every check. The tables walk each
 * word list through its first and last entries and the near misses around them. Further cases
 * cover the memory account that the signal search charges, the whole-word regex builder and
 * KeywordRoles.
 */
#include "detector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printable.hpp"
#include "pystr.hpp"

namespace tessivo {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Long enough to be counted, and free of every signal.
constexpr std::string_view kFiller = "lorem ipsum dolor sit amet consectetur adipiscing elit";

// The defaults give an empty message, so each case sets only the parts it tests; keywords only add
// role patterns for the CV text.
bool applicant(std::string_view subject, std::string_view body = "",
               std::vector<std::string> attachments = {}, std::vector<std::string> links = {},
               std::string_view cv = "", std::vector<std::string> keywords = {}) {
    return detect_applicant(subject, body, attachments, links, cv, keyword_role_patterns(keywords));
}

// True when cv_signals names the given signal among those it finds in text.
bool has_signal(std::string_view text, std::string_view signal,
                std::vector<std::string> keywords = {}) {
    std::vector<std::string_view> found = cv_signals(text, keyword_role_patterns(keywords));
    return std::ranges::find(found, signal) != found.end();
}

// The application words through the first and last entries, a multi-word one and a hyphenated
// one, and the near misses on either side of them.
TEST(DetectApplicant, ApplicationWordsCountAsSubstrings) {
    struct Case {
        std::string_view subject, body;
        bool expected;
    } cases[] = {
        {"Application - Welder", "", true},
        {"", "xxBIO-DATAxx", true},  // last entry, any case, inside a word
        {"", "please find attached my papers", true},
        {"hello", "I am looking for a job", true},
        {"Re: applying as cook", "", true},
        {"My   CV", "", true},       // whitespace collapsed first
        {"", "apply\n\tfor", true},  // whitespace collapsed first
        {"Applikation", "", false},
        {"appl1cation", "", false},
        {"", "bio data", false},  // the hyphen or nothing, not a blank
        {"", "looking for work", false},
        {"", "curriculum", false},
        {"Invoice 42", "see the attached file", false},
    };
    // Words count anywhere, in any case and inside other words, once runs of whitespace are
    // collapsed to one blank. A one-letter misspelling, a blank where the entry has a hyphen, or a
    // phrase that is not on the list does not count.
    for (const Case& c : cases) {
        EXPECT_EQ(applicant(c.subject, c.body), c.expected) << c.subject << " / " << c.body;
    }
}

TEST(DetectApplicant, AttachmentNames) {
    // Each word is found inside a longer file name, with no word boundary around it.
    for (const char* word : {"cv", "resume", "curriculum", "bio-data", "biodata"}) {
        EXPECT_TRUE(applicant("", "", {std::string("scan") + word + "0001.pdf"})) << word;
    }
    EXPECT_TRUE(applicant("", "", {"Resume_final.docx"}));
    // Matching by substring makes "CVS" count as "cv". "Maria Santos.pdf" counts although it holds
    // none of the words. One such name among other names is enough, while scan and invoice names
    // alone are not.
    EXPECT_TRUE(applicant("", "", {"CVS receipt.pdf"}));
    EXPECT_TRUE(applicant("", "", {"Maria Santos.pdf"}));
    EXPECT_FALSE(applicant("", "", {"scan0001.pdf", "invoice.pdf"}));
    EXPECT_TRUE(applicant("", "", {"scan0001.pdf", "Maria Santos.pdf"}));
    // A name still in encoded-word form counts too.
    EXPECT_TRUE(applicant("", "", {"=?utf-8?q?R=C3=A9sum=C3=A9_CV.pdf?="}));
}

TEST(DetectApplicant, OneDriveLinkIsEnough) {
    // A link alone, with no other part of the message set, marks the message as an application.
    EXPECT_TRUE(applicant("", "", {}, {"https://drive.google.com/file/d/ABCDEFGHIJK/view"}));
}

TEST(DetectApplicant, CvTextNeedsFortyCharactersAndTwoSignals) {
    std::string two = "Work Experience 2019 - 2021";  // 27 characters, two signals
    std::string padded39 = two + std::string(12, 'x');
    ASSERT_EQ(padded39.size(), 39u);
    // The two signals are the heading and the year range. Leading and trailing whitespace is not
    // counted, so this text stays at 39 characters and fails, while one more "x" reaches forty and
    // passes.
    EXPECT_FALSE(applicant("", "", {}, {}, "  " + padded39 + "\n\n"));
    EXPECT_TRUE(applicant("", "", {}, {}, padded39 + "x"));
    // Characters, not bytes: 39 two-byte letters are still too few.
    std::string greek = two + " ";
    while (greek.size() < 27 + 1 + 11 * 2) greek += "\u03b1";
    // The loop stops at 50 bytes: 28 ASCII bytes plus 11 two-byte letters. That is 39 characters,
    // so the text fails although its byte count is past forty; a twelfth letter makes 40
    // characters and passes.
    EXPECT_FALSE(applicant("", "", {}, {}, greek));
    EXPECT_TRUE(applicant("", "", {}, {}, greek + "\u03b1"));

    // Long enough but with one signal only: a heading alone, or an e-mail and a phone number,
    // which together count as the single contact signal, is not enough.
    EXPECT_FALSE(applicant("", "", {}, {}, std::string(kFiller) + " Work Experience"));
    EXPECT_FALSE(
        applicant("", "", {}, {}, std::string(kFiller) + " juan@example.com 0917 123 4567"));
    // "data analyst" is a role only when it is given as a keyword, matched after the keyword is
    // trimmed and folded; with "education" that makes the two signals needed.
    EXPECT_TRUE(applicant("", "", {}, {}, std::string(kFiller) + " data analyst education",
                          {" Data Analyst "}));
    EXPECT_FALSE(applicant("", "", {}, {}, std::string(kFiller) + " data analyst education"));
}

TEST(CvSignals, AllSixInOrder) {
    // Signals come back in a fixed order, not in the order the text shows them.
    EXPECT_THAT(cv_signals("Skills Education Experience 2019-2020 a@b.co Welder", {}),
                ElementsAre("experience", "education", "skills", "dates", "contact", "role"));
    EXPECT_THAT(cv_signals(kFiller, {}), IsEmpty());
}

// The signal tests' copies of the text are charged on its account before they are made: past its
// limit, the signals are looked for in the start of the text whose copies fit, the larger share
// for a text that holds encoded words.
TEST(CvSignals, CopiesPastTheAccountLimitLeaveTheStartOfTheText) {
    // "Education" and the year range sit after 4,000 filler bytes, well past the first 2,000, so a
    // shortened search finds only the heading at the start.
    const std::string filler(4'000, 'x');
    const std::string text = "Work experience " + filler + " Education 2019 - 2021";
    // The "=?" prefix makes the text one that holds encoded words.
    const std::string encoded = "=?" + text;
    // With room for 8 copies of the whole text, all three signals are found. Room for 8 copies of
    // 2,000 bytes searches only the first 2,000 bytes. The encoded text needs 128 copies, so room
    // for 8 copies of it leaves a sixteenth, about 250 bytes, where only "experience" lies.
    const struct {
        std::string_view what;
        const std::string& text;
        uint64_t limit;
        std::vector<std::string_view> found;
    } cases[] = {
        {"room for 8 copies of the whole text",
         text,
         8 * text.size(),
         {"experience", "education", "dates"}},
        {"room for 8 copies of its first 2,000 bytes", text, uint64_t{8} * 2'000, {"experience"}},
        {"encoded words: 128 copies of the whole",
         encoded,
         128 * encoded.size(),
         {"experience", "education", "dates"}},
        {"encoded words: room for 8 copies is room for a sixteenth",
         encoded,
         8 * encoded.size(),
         {"experience"}},
    };
    for (const auto& c : cases) {
        cv::MemoryGate::Account account(c.limit);
        EXPECT_EQ(cv_signals(c.text, {}, &account), c.found) << c.what;
        // The account holds nothing once cv_signals returns, so every charge has been released.
        EXPECT_EQ(account.held(), 0U) << c.what;
    }
    // The same text passed with no account finds all three signals.
    EXPECT_THAT(cv_signals(text, {}), ElementsAre("experience", "education", "dates"))
        << "without an account nothing is charged";
}

// Each heading list through its first and last entries and a multi-word one; headings count as
// whole words in any case.
TEST(CvSignals, HeadingsCountAsWholeWords) {
    // A heading must stand as a whole word. An attached letter, digit or underscore stops the
    // match ("experienced", "reeducation", "education2", "skills_list"), while a blank, a colon or
    // the "&" of a decoded reference does not. "proficiency" is not the listed "proficiencies".
    struct Case {
        std::string_view text, signal;
        bool expected;
    } cases[] = {
        {"Work Experience: y", "experience", true},
        {"JOB EXPERIENCE", "experience", true},
        {"x Positions held: y", "experience", true},
        {"experience:", "experience", true},
        {"work\n\t experience", "experience", true},  // whitespace collapsed
        {"experienced welder", "experience", false},
        {"Education", "education", true},
        {"secondary education", "education", true},
        {"Scholastic record", "education", true},
        {"E&amp;Education", "education", true},  // references decoded
        {"reeducation", "education", false},
        {"education2", "education", false},
        {"Skills", "skills", true},
        {"PROFICIENCIES", "skills", true},  // an entry stored with a leading blank
        {"Core competencies", "skills", true},
        {"Stra\u00dfe skills", "skills", true},
        {"skills_list", "skills", false},
        {"proficiency", "skills", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(has_signal(c.text, c.signal), c.expected) << c.signal << " in " << c.text;
    }
}

// Role words through the first and last entries, both spellings of one word and a word that
// another one begins; then the keywords, which count as role words too.
TEST(CvSignals, RoleWordsAndTheKeywordsCount) {
    struct Case {
        std::string_view text;
        bool expected;
    } cases[] = {
        {"as operator.", true},  {"as Promodizer", true}, {"LABOURER", true},
        {"laborer", true},       {"waitress", true},      {"a sub-welder", true},
        {"as operators", false}, {"promodizerx", false},  {"engineering", false},
        {"nursery", false},      {"waitresses", false},   {"labor", false},
    };
    // Role words must also stand whole. An extra ending ("operators", "waitresses", "promodizerx")
    // or a bare stem ("labor") fails, while a hyphen before the word ("sub-welder") is a boundary.
    for (const Case& c : cases) EXPECT_EQ(has_signal(c.text, "role"), c.expected) << c.text;

    // Keyword characters such as "+", "(" and ")" match literally. "r&d" fails inside "r&dx", and
    // a keyword of blanks adds no pattern.
    EXPECT_TRUE(has_signal("senior c++ dev", "role", {"C++"}));
    EXPECT_TRUE(has_signal("a stra\u00dfe b", "role", {"STRASSE"}));  // folded both sides
    EXPECT_TRUE(has_signal("x (qa) y", "role", {"(QA)"}));
    EXPECT_FALSE(has_signal("x r&dx", "role", {"r&d"}));
    EXPECT_FALSE(has_signal("anything", "role", {"  "}));
}

struct SignalCase {
    const char* text;
    const char* signal;
    bool expected;
    // Googletest finds this PrintTo and uses it to name a failing parameter, passing the text
    // through testing_support::printable.
    friend void PrintTo(const SignalCase& c, std::ostream* os) {
        *os << c.signal << " in " << testing_support::printable(c.text);
    }
};

class SignalPatternTest : public testing::TestWithParam<SignalCase> {};

TEST_P(SignalPatternTest, Edges) {
    EXPECT_EQ(has_signal(GetParam().text, GetParam().signal), GetParam().expected)
        << GetParam().signal << " in '" << GetParam().text << "'";
}

// Two years are joined by a hyphen, en dash, em dash or "to", or one year is followed by present,
// now, current or date, with no blank needed ("1999until now"). A two-digit end year, 1899, "~" or
// "/" fails. Month names, full or abbreviated with a dot, may precede the years, but not around
// "until". A year whose last two digits are Arabic-Indic counts; one written wholly in them does
// not.
INSTANTIATE_TEST_SUITE_P(
    Dates, SignalPatternTest,
    testing::Values(
        SignalCase{"2019 - 2021", "dates", true}, SignalCase{"2018\u20132020", "dates", true},
        SignalCase{"2018 \u2014 2020", "dates", true}, SignalCase{"2015 to present", "dates", true},
        SignalCase{"2015 TO PRESENT", "dates", true}, SignalCase{"1999until now", "dates", true},
        SignalCase{"2001 till date", "dates", true}, SignalCase{"2001 - current", "dates", true},
        SignalCase{"2019-21", "dates", false}, SignalCase{"1899 - 1900", "dates", false},
        SignalCase{"2019 ~ 2021", "dates", false}, SignalCase{"2019 / 2021", "dates", false},
        SignalCase{"Jan 2019 - Mar 2020", "dates", true},
        SignalCase{"January 2019 to March 2020", "dates", true},
        SignalCase{"Sept. 2019 \u2013 Oct. 2020", "dates", true},
        SignalCase{"Jan 2019 until Mar 2020", "dates", false},
        SignalCase{"Jan. 2019 - Now", "dates", true},
        SignalCase{"20\u0661\u0669 - 20\u0662\u0660", "dates", true},  // any decimal digit
        SignalCase{"\u0662\u0660\u0661\u0669 - 2020", "dates", false}));

// An e-mail needs text before "@" and a dotted domain. An eleven-digit number starting 09, bare or
// after 63 or +63, may be split by blanks, hyphens or dots; "#" or a letter before it, a twelfth
// digit or a leading 08 fails. A "+" number needs enough digits and no letter before it. After a
// label such as Tel, Phone no., Mobile # or cell, shorter numbers count, though not 8123456 or
// 12345, and "tel" inside "hotel" is no label.
INSTANTIATE_TEST_SUITE_P(
    Contact, SignalPatternTest,
    testing::Values(
        SignalCase{"mail juan.cruz+jobs@example.com.ph", "contact", true},
        SignalCase{"juan@example", "contact", false}, SignalCase{"juan@.com", "contact", false},
        SignalCase{"@example.com", "contact", false}, SignalCase{"09171234567", "contact", true},
        SignalCase{"0917 123 4567", "contact", true}, SignalCase{"0917-123-4567", "contact", true},
        SignalCase{"+63 917 123 4567", "contact", true},
        SignalCase{"63.917.123.4567", "contact", true},
        SignalCase{"#09171234567", "contact", false}, SignalCase{"x09171234567", "contact", false},
        SignalCase{"091712345678", "contact", false}, SignalCase{"0817 123 4567", "contact", false},
        SignalCase{"+1 (555) 123-4567", "contact", true},
        SignalCase{"+44 20 7946 0958", "contact", true},
        SignalCase{"a+44 20 7946", "contact", false}, SignalCase{"+44 20", "contact", false},
        SignalCase{"Tel: 555 1234", "contact", true},
        SignalCase{"PHONE NO. 555-1234", "contact", true},
        SignalCase{"Mobile # (02) 555 12", "contact", true},
        SignalCase{"Contact number: 8123-4567", "contact", true},
        SignalCase{"Contact number: 8123456", "contact", false},
        SignalCase{"Tel: 12345", "contact", false},
        SignalCase{"hotel 5551234567", "contact", false},
        SignalCase{"cell 55512 34", "contact", true}));

// Every regex metacharacter in the phrase is escaped, so the pattern matches only its literal text
// and "a.c" misses "abc". The pattern is case-sensitive. A non-ASCII letter before the word blocks
// a match just as an ASCII one does, and hyphens count as boundaries.
TEST(WholeWordRegex, EscapesEverySpecialCharacter) {
    EXPECT_TRUE(whole_word_regex("c++ (senior) [x] {1} $a ^b .c ?d *e |f \\g #h")
                    .is_match("c++ (senior) [x] {1} $a ^b .c ?d *e |f \\g #h"));
    EXPECT_FALSE(whole_word_regex("a.c").is_match("abc"));
    EXPECT_TRUE(whole_word_regex("r&d-x~").is_match("r&d-x~"));
    EXPECT_FALSE(whole_word_regex("engineer").is_match("ENGINEER"));  // case respected
    EXPECT_FALSE(whole_word_regex("cook").is_match("\u00e9cook"));
    EXPECT_TRUE(whole_word_regex("cook").is_match("-cook-"));
}

TEST(PhrasePatterns, TrimsEveryPhrase) {
    // The leading blanks of both entries are trimmed, so " proficiencies" still matches as a whole
    // word.
    constexpr std::string_view table[] = {"  nothing", " proficiencies"};
    const std::vector<pyre::Regex> patterns = phrase_patterns(table);
    EXPECT_TRUE(any_matches(patterns, pyre::CheckedText("my proficiencies")));
    EXPECT_FALSE(any_matches(patterns, pyre::CheckedText("proficiency")));
}

// The keywords as role words give the same answer whether a set finds the candidates, none
// fits its budget, or each word's own pattern is tried.
TEST(KeywordRoles, SetAgreesWithEachWordsOwnPattern) {
    // Dropping the blank entry and the second "java" leaves the 13 roles that size() reports;
    // "Data  Analyst" keeps its double blank, so it stays apart from "data analyst".
    const std::vector<std::string> keywords = {
        "C++",  "Data  Analyst", "data analyst", "r&d", "(QA)", "STRASSE",       "net", ".net",
        "java", "javascript",    "  ",           "x|y", "a.b",  "\u00e9t\u00e9", "java"};
    const KeywordRoles with_set(keywords);
    // The second argument, 1, gives the path the test's title calls "none fits its budget", so
    // `without` must reach the same answers without the set.
    const KeywordRoles without(keywords, 1);
    EXPECT_EQ(with_set.size(), 13u);  // blank and repeated words once
    for (std::string_view text :
         {"senior c++ dev", "a data analyst", "data  analyst", "x r&dx", "r&d", "(qa)",
          "stra\u00dfe", "strasse", "asp.net", "javascripts", "java-script", "x|y", "axb",
          "\u00e9t\u00e9s", "\u00e9t\u00e9", "nothing here", ""}) {
        // The reference answer: trim each keyword, skip blank ones, lowercase it with folds, and
        // try its whole-word pattern on the text as given.
        bool each = false;
        for (const std::string& k : keywords) {
            const std::string_view trimmed = pystr::trim_whitespace(k);
            if (!trimmed.empty() &&
                whole_word_regex(pystr::lowercase_with_folds(trimmed)).is_match(text))
                each = true;
        }
        const pyre::CheckedText checked(text);
        // Both KeywordRoles objects must agree with the reference on every text, the empty one
        // included.
        EXPECT_EQ(with_set.any_matches(checked), each) << testing_support::printable(text);
        EXPECT_EQ(without.any_matches(checked), each) << testing_support::printable(text);
    }
}

}  // namespace
}  // namespace tessivo
