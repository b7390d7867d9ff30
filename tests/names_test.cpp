/*
 * Tests how an applicant's name is derived from attachment file names, the From header or the
 * subject. trim_chars strips a set of characters from both ends. clean_person_name removes file
 * extensions, document words, years, version tags, brackets and trailing numbers, decodes encoded
 * words and HTML entities, and turns "Surname, Given" around. is_plausible_name then judges the
 * cleaned text by its lettered words and a list of noise words. derive_applicant_name prefers file
 * names that mark a CV, then other file names, then the sender's display name, then the subject,
 * and returns "Unknown Applicant" when none gives a plausible name.
 */
#include "names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printable.hpp"

namespace tessivo {
namespace {

std::vector<mime::HeaderField> from_header(std::string_view value) {
    // Wraps the raw value in a one-entry header list, the form sender_display_name and
    // derive_applicant_name take.
    return {mime::HeaderField{"From", mime::Bytes(value)}};
}

TEST(TrimChars, StripsTheSetAtBothEndsOnly) {
    // Only the ends are stripped: the inner " - " survives because other characters stand between
    // it and each end.
    EXPECT_EQ(trim_chars(" -:| Juan - Cruz |:- ", kSubjectTrimSet), "Juan - Cruz");
    EXPECT_EQ(trim_chars("._Maria.", kNameTrimSet), "Maria");
    // Text made only of trim characters is stripped to nothing.
    EXPECT_EQ(trim_chars("-- . __", kNameTrimSet), "");
    EXPECT_EQ(trim_chars("", kNameTrimSet), "");
    // A non-breaking space is not in the name trim set, so the text is returned whole.
    EXPECT_EQ(trim_chars("\u00a0x\u00a0", kNameTrimSet), "\u00a0x\u00a0");
}

// One row of the clean_person_name table; PrintTo lets gtest show a failing row's input through
// printable, so bytes outside ASCII stay readable.
struct CleanCase {
    const char* text;
    const char* expected;
    friend void PrintTo(const CleanCase& c, std::ostream* os) {
        *os << testing_support::printable(c.text);
    }
};

class CleanPersonNameTest : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanPersonNameTest, Cleans) {
    EXPECT_EQ(clean_person_name(GetParam().text), GetParam().expected)
        << "input '" << GetParam().text << "'";
}

// In these rows a trailing number goes when it has two digits or exactly eight, and stays with
// three or nine. A year goes only in the range 2000 to 2099, even in the middle of the name.
// "Certificate" and "Employment" go while "of" stays. ".rtf" is not among the extensions removed.
// "&amp;" is decoded to "&".
INSTANTIATE_TEST_SUITE_P(
    Table, CleanPersonNameTest,
    testing::Values(
        CleanCase{"John_Smith_CV_2024.pdf", "John Smith"},
        CleanCase{"Resume - Maria Clara Santos (final).docx", "Maria Clara Santos"},
        CleanCase{"Smith, John.pdf", "John Smith"}, CleanCase{"Smith, John - CV.pdf", "John Smith"},
        CleanCase{"CV.pdf", ""}, CleanCase{"", ""}, CleanCase{"   ", ""},
        CleanCase{"Juan Cruz 15", "Juan Cruz"}, CleanCase{"Juan Cruz 123", "Juan Cruz 123"},
        CleanCase{"Juan Cruz 20240115", "Juan Cruz"},             // 8 digits at the end
        CleanCase{"Juan Cruz 202401151", "Juan Cruz 202401151"},  // 9 digits stay
        CleanCase{"Juan Cruz 1999", "Juan Cruz 1999"},            // only 2000-2099 are years
        CleanCase{"Juan 2099 Cruz", "Juan Cruz"}, CleanCase{"Juan Cruz v2", "Juan Cruz"},
        CleanCase{"Juan Cruz V1.3.PDF", "Juan Cruz"}, CleanCase{"Juan Cruz v2a", "Juan Cruz v2a"},
        // Rounds repeat until nothing changes: the year goes only after "final" went.
        CleanCase{"Juan Cruz 2023 final 12", "Juan Cruz"},
        CleanCase{"Juan Cruz Final-Final_Updated", "Juan Cruz"},
        CleanCase{"CURRICULUM VITAE - Ana Reyes", "Ana Reyes"},
        CleanCase{"Certificate of Employment Ana Reyes", "of Ana Reyes"},
        CleanCase{"Ana [Reyes]{x}", "Ana Reyes x"}, CleanCase{"Ana;Reyes", "Ana Reyes"},
        CleanCase{"Ana Reyes.jpeg", "Ana Reyes"}, CleanCase{"Ana Reyes.txt", "Ana Reyes"},
        CleanCase{"Bo Okafor .TXT", "Bo Okafor"}, CleanCase{"Ana Reyes.rtf", "Ana Reyes.rtf"},
        CleanCase{"..Ana Reyes..", "Ana Reyes"}, CleanCase{"Ana &amp; Reyes", "Ana & Reyes"},
        CleanCase{"=?utf-8?q?Jos=C3=A9_Cruz?=", "Jos\u00e9 Cruz"},
        // Surname, comma, given name: only with exactly two non-empty parts.
        CleanCase{"dela Cruz, Juan (CV).pdf", "Juan dela Cruz"},
        CleanCase{"O'Brien, Sean", "Sean O'Brien"},
        CleanCase{"Cruz, Juan, Maria", "Cruz, Juan, Maria"}, CleanCase{"Cruz,", "Cruz,"},
        CleanCase{"CV, Resume", ","},  // the swapped form is empty: the comma is kept
        CleanCase{"Cruz, J.", "J. Cruz"}));

// One row of the is_plausible_name table, printed the same way as CleanCase.
struct PlausibleCase {
    const char* text;
    bool expected;
    friend void PrintTo(const PlausibleCase& c, std::ostream* os) {
        *os << testing_support::printable(c.text);
    }
};

class PlausibleNameTest : public testing::TestWithParam<PlausibleCase> {};

TEST_P(PlausibleNameTest, Judges) {
    EXPECT_EQ(is_plausible_name(GetParam().text), GetParam().expected)
        << "input '" << GetParam().text << "'";
}

// As these rows show, a plausible name has two to six words that contain an ASCII letter. None of
// them may be a single letter or a noise word, and each word is reduced to its ASCII letters
// before comparison. So "Cv2" becomes cv, a noise word, while "Résumé" becomes rsum, which is not
// one. Words without any letter, such as 123, are not counted.
INSTANTIATE_TEST_SUITE_P(
    Table, PlausibleNameTest,
    testing::Values(PlausibleCase{"Maria Santos", true}, PlausibleCase{"J. Cruz", false},
                    PlausibleCase{"John Engineer", false},
                    PlausibleCase{"Ana Maria Clara Dela Cruz Santos", true},
                    PlausibleCase{"Ana Maria Clara Dela Cruz Santos Reyes", false},
                    PlausibleCase{"scan0001.pdf", false}, PlausibleCase{"Maria", false},
                    PlausibleCase{"Jos\u00e9 N\u00fa\u00f1ez", true},
                    PlausibleCase{"\u00c9\u00e9 Cruz",
                                  false},                      // no ASCII letter: one lettered word
                    PlausibleCase{"Maria Santos 123", true},   // unlettered words only count
                    PlausibleCase{"Maria Cv2 Santos", false},  // "cv2" reduces to "cv"
                    PlausibleCase{"Maria R\u00e9sum\u00e9 Santos", true},  // "rsum"
                    PlausibleCase{"Maria Santos Jr", true}, PlausibleCase{"Maria X Santos", false},
                    PlausibleCase{"", false}));

// Noise words make a name implausible: the first and last entries, a short one, one of the
// architect family and a function word; the digit keeps the cleaner from removing them. Words
// that only begin or extend a noise word do not count.
TEST(PlausibleName, NoiseWordsAreRefused) {
    for (const char* word : {"Cv", "Passport", "Ver", "Architectural", "For", "Welder"}) {
        // Each word is tried in the middle of a name, as in "Maria Cv2 Santos", which must be
        // refused.
        EXPECT_FALSE(is_plausible_name(std::string("Maria ") + word + "2 Santos")) << word;
    }
    // Plural or longer forms are not noise words: only an exact match after reduction counts, so
    // "form" does not hit "for" and "cvs" does not hit "cv".
    for (const char* near : {"cvs", "resumes", "drafts", "welders", "form", "vers", "docs",
                             "architecturally", "passports"}) {
        EXPECT_TRUE(is_plausible_name(std::string("Maria ") + near + "2 Santos")) << near;
    }
}

TEST(SenderDisplayName, TakesTheTextBeforeTheAddressAndCleansIt) {
    EXPECT_EQ(sender_display_name(from_header("Juan Cruz <juan@example.com>")), "Juan Cruz");
    // A quoted "Surname, Given" display name loses its quotes and is turned around the way a file
    // name is.
    EXPECT_EQ(sender_display_name(from_header("\"Cruz, Juan\" <juan@example.com>")), "Juan Cruz");
    EXPECT_EQ(sender_display_name(from_header("=?utf-8?q?Jos=C3=A9_Cruz?= <j@example.com>")),
              "Jos\u00e9 Cruz");
    // A value without an address is cleaned whole.
    EXPECT_EQ(sender_display_name(from_header("Juan Cruz")), "Juan Cruz");
    // Only an address: the whole value is cleaned, angle brackets and all.
    EXPECT_EQ(sender_display_name(from_header("<juan@example.com>")), "<juan@example.com>");
    // The underscore becomes a space even inside the address, because the whole value goes through
    // the cleaner.
    EXPECT_EQ(sender_display_name(from_header("<juan_cruz@example.com>")),
              "<juan cruz@example.com>");
    // With no From header at all, the name is empty.
    EXPECT_EQ(sender_display_name({}), "");
    std::vector<mime::HeaderField> two = {{"from", mime::Bytes("Ana Reyes <a@x.org>")},
                                          {"From", mime::Bytes("Juan Cruz <j@x.org>")}};
    // The first From header wins, and the header name is matched regardless of case.
    EXPECT_EQ(sender_display_name(two), "Ana Reyes");
}

TEST(DeriveApplicantName, PriorityNamesBeatListOrder) {
    std::vector<std::string> names = {"Juan Dela Cruz.pdf", "Maria Santos CV.pdf"};
    // "Maria Santos CV.pdf" marks itself as a CV, so it wins over the earlier plain file name.
    // Without such a word, as in the next pair, the first usable file in the list wins.
    EXPECT_EQ(derive_applicant_name(names, {}, ""), "Maria Santos");
    names = {"Juan Dela Cruz.pdf", "Ana Reyes.pdf"};
    EXPECT_EQ(derive_applicant_name(names, {}, ""), "Juan Dela Cruz");
    for (const char* word : {"CV", "Resume", "Curriculum"}) {
        names = {"Juan Dela Cruz.pdf", std::string("Maria Santos ") + word + ".pdf"};
        EXPECT_EQ(derive_applicant_name(names, {}, ""), "Maria Santos") << word;
    }
    names = {"Maria Santos CV.pdf", "Ana Reyes Resume.pdf"};
    // Between two files that both mark a CV, list order decides.
    EXPECT_EQ(derive_applicant_name(names, {}, ""), "Maria Santos");
    names = {"Bo Okafor .txt"};  // a plain-text CV names the applicant like the others
    EXPECT_EQ(derive_applicant_name(names, {}, ""), "Bo Okafor");
}

TEST(DeriveApplicantName, SupportingDocumentsNeverNameTheApplicant) {
    for (const char* name :
         {"Certificate of Employment - Juan Dela Cruz.pdf", "Juan Dela Cruz COE.pdf",
          "Juan Dela Cruz passport.pdf", "Juan Dela Cruz Visa.pdf", "Juan Dela Cruz training.pdf",
          "Juan Dela Cruz Assessment.pdf", "Juan Dela Certificate Cruz.pdf",
          "Coelho Maria.pdf"}) {  // a plain substring: "coe" in "coelho"
        std::vector<std::string> names = {name};
        // A supporting-document word anywhere in the file name, even as a plain substring, rules
        // the file out. With no sender or subject, the fallback name is returned.
        EXPECT_EQ(derive_applicant_name(names, {}, ""), "Unknown Applicant") << name;
    }
}

TEST(DeriveApplicantName, FallsBackToSenderThenSubject) {
    EXPECT_EQ(derive_applicant_name({}, from_header("Juan Cruz <juan@example.com>"), ""),
              "Juan Cruz");
    std::vector<std::string> unusable = {"scan0001.pdf"};
    // "scan0001.pdf" is not plausible and a sender that is only an address gives no usable name,
    // so the name comes from the subject once its reply prefix is removed.
    EXPECT_EQ(derive_applicant_name(unusable, from_header("jobs@example.com"),
                                    "Re: Juan Cruz - Application for Welder"),
              "Juan Cruz");
    // A subject that yields no plausible name gives the fallback.
    EXPECT_EQ(derive_applicant_name({}, {}, "Application for Welder"), "Unknown Applicant");
    // Forward prefixes are matched regardless of case and with or without a following space. A
    // trailing "| CV" or "candidate" does not end up in the name.
    EXPECT_EQ(derive_applicant_name({}, {}, "FWD: Maria Santos | CV"), "Maria Santos");
    EXPECT_EQ(derive_applicant_name({}, {}, "fw:Maria Santos candidate"), "Maria Santos");
    // Only one reply prefix goes.
    EXPECT_EQ(derive_applicant_name({}, {}, "Re: Fwd: Maria Santos"), "Fwd: Maria Santos");
    // "for" as a whole word cuts; inside a word it does not.
    EXPECT_EQ(derive_applicant_name({}, {}, "Ana Fortes Reyes applying"), "Ana Fortes Reyes");
    EXPECT_EQ(derive_applicant_name({}, {}, "Ana Reyes for the position"), "Ana Reyes");
    EXPECT_EQ(derive_applicant_name({}, {}, ""), "Unknown Applicant");
}

}  // namespace
}  // namespace tessivo
