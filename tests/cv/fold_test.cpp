/*
 * Checks fold_presentation_forms against tables of cases. Presentation forms of ligatures, Arabic,
 * Hebrew and CJK radicals become their plain letters, while characters outside those ranges stay
 * as they are. The second table checks the optional limit, which counts characters of the folded
 * result, not bytes or input characters, and may cut inside the expansion of one form.
 */
#include "cv/fold.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessivo::cv {
namespace {

TEST(FoldPresentationForms, FormsFoldAndEverythingElseStays) {
    struct Case {
        const char* what;
        std::string text;
        std::string folded;
    };
    const Case cases[] = {
        {"ligatures", "\uFB01nance \uFB00 e\uFB03cient", "finance ff efficient"},
        {"Arabic presentation forms", "\uFEE3\uFEAE\uFEA3\uFE92\uFE8E",
         "\u0645\u0631\u062D\u0628\u0627"},
        {"lam-alef ligature", "\uFEFB", "\u0644\u0627"},
        {"Arabic form A ligature", "\uFC29", "\u0639\u062C"},
        {"Hebrew presentation form", "\uFB2A", "\u05E9\u05C1"},
        {"Kangxi radicals", "\u2F08\u2F00 \u2F26", "\u4EBA\u4E00 \u5B50"},
        {"CJK radical with a compatibility form", "\u2E9F", "\u6BCD"},
        // Outside the ranges nothing changes, even where NFKC would.
        {"other compatibility characters", "\u2126 \u2460 \uFF46 \u00B2 \u2026",
         "\u2126 \u2460 \uFF46 \u00B2 \u2026"},
        {"plain text", "caf\u00E9 \u05E9\u05DC\u05D5\u05DD \u4EBA",
         "caf\u00E9 \u05E9\u05DC\u05D5\u05DD \u4EBA"},
        {"a form without a compatibility mapping", "\uFEFF\u2E80", "\uFEFF\u2E80"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fold_presentation_forms(c.text), c.folded) << c.what;
    }
}

TEST(FoldPresentationForms, TheCutCountsFoldedCharacters) {
    struct Case {
        const char* what;
        std::string text;
        size_t max_chars;
        std::string folded;
    };
    // The 18-character case's expected text is built from the fold itself: two forms cut at 19
    // keep all 18 characters of the first fold and the first character of the second.
    const std::string fold_of_fdfa = fold_presentation_forms("\uFDFA");
    const Case cases[] = {
        {"plain text", "abc", 2, "ab"},
        {"characters, not bytes", "\u00E9\u00E9\u00E9", 2, "\u00E9\u00E9"},
        {"a fold counts what it becomes", "\uFB01nance", 3, "fin"},
        {"a cut inside a fold", "a\uFB01", 2, "af"},
        {"a fold of 18", "\uFDFA\uFDFA", 19, fold_of_fdfa + "\u0635"},
        {"a form past the cut is not folded in", "ab\uFB01", 2, "ab"},
        {"nothing", "\uFB01", 0, ""},
        {"shorter than the cut", "\uFB01", 5, "fi"},
    };
    // Guards that case: the fold must start with the two UTF-8 bytes of U+0635 for its expected
    // text to be the first 19 characters.
    ASSERT_EQ(fold_of_fdfa.substr(0, 2), "\u0635");
    for (const Case& c : cases) {
        EXPECT_EQ(fold_presentation_forms(c.text, c.max_chars), c.folded) << c.what;
    }
}

}  // namespace
}  // namespace tessivo::cv
