/*
 * Tests for the Python-like string helpers. They cover UTF-8 decoding, validation, replacement and
 * encoding; Python's whitespace set for trimming, splitting and line breaks, beside the smaller
 * Unicode White_Space set; ASCII tests; full lower- and upper-case mapping with and without folds;
 * character-counted prefixes and padding; and int() parsing in base 10, 16 and an 8 validity
 * check. Results typed as string_view point into the argument, so the text must outlive them. One
 * brute-force test checks that ill-formed bytes split and trim exactly as their
 * replacement-decoded text does.
 */
#include "pystr.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivo::pystr {
namespace {

using Views = std::vector<std::string_view>;

// Each next_char call consumes at least one byte: either a whole code point, or one maximal
// subpart of an ill-formed sequence, which yields one U+FFFD.
TEST(Utf8, NextCharDecodesAndSkipsBadSequencesByMaximalSubpart) {
    struct Case {
        std::string_view bytes;
        std::u32string chars;
    };
    // C0 can never lead a sequence, so each of its bytes is its own subpart. ED accepts only
    // 80..9F as its second byte, so A0 ends the subpart after one byte.
    const Case cases[] = {
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E9\u20AC\U0001F600"},
        {"\xE2\x82", U"\uFFFD"},  // truncated: one subpart
        {"\xE2\x82"
         "a",
         U"\uFFFDa"},  // the breaking byte starts the next character
        {"\xF0\x9F\x98", U"\uFFFD"},
        {"\xC0\xAF", U"\uFFFD\uFFFD"},            // overlong lead byte
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate: the second byte is out of range
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\x80\xFF", U"\uFFFD\uFFFD"},
    };
    for (const Case& c : cases) {
        std::u32string got;
        size_t pos = 0;
        while (pos < c.bytes.size()) got += next_char(c.bytes, pos);
        EXPECT_EQ(got, c.chars) << testing::PrintToString(c.bytes);
        // pos ending exactly at the size shows that no call read past a truncated tail.
        EXPECT_EQ(pos, c.bytes.size());
    }
}

// Replacement writes the three bytes of U+FFFD once per subpart, so the surrogate row turns three
// bytes into three replacements. The longer ASCII rows cover inputs beyond one eight-byte block,
// including a bad byte right after such a block.
TEST(Utf8, ValidityAndReplacement) {
    struct Case {
        std::string_view bytes;
        bool valid;
        std::string_view replaced;
    };
    const Case cases[] = {
        {"", true, ""},
        {"plain ascii text longer than eight bytes", true,
         "plain ascii text longer than eight bytes"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"ab\xE2\x82"
         "cd",
         false,
         "ab\xEF\xBF\xBD"
         "cd"},
        {"12345678\xFF", false, "12345678\xEF\xBF\xBD"},
        {"\xED\xA0\x80x", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
        {"\xF0\x9F\x98", false, "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(replace_invalid_utf8(c.bytes), c.replaced) << testing::PrintToString(c.bytes);
    }
}

// Code points take one to four bytes. The surrogate D800 and 0x110000 are not scalar values, and
// each becomes the three bytes of U+FFFD.
TEST(Utf8, AppendWritesEveryLengthAndReplacesNonScalars) {
    struct Case {
        char32_t c;
        std::string_view bytes;
    };
    const Case cases[] = {
        {U'a', "a"},
        {0xE9, "\xC3\xA9"},
        {0x20AC, "\xE2\x82\xAC"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0xD800, "\xEF\xBF\xBD"},
        {0x110000, "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        std::string out;
        append_utf8(out, c.c);
        EXPECT_EQ(out, c.bytes) << static_cast<uint32_t>(c.c);
    }
}

// Python's set includes \x1c, U+0085, U+00A0, U+2028 and U+3000 but not U+200B. Trimming touches
// only the ends, so the inner U+205F stays.
TEST(Whitespace, TrimSplitAndLines) {
    EXPECT_EQ(trim_whitespace("\x1c a \u3000"), "a");
    EXPECT_EQ(trim_whitespace("\u200b"), "\u200b");
    EXPECT_EQ(trim_whitespace(" \t\u0085\u00a0\u2028 "), "");
    EXPECT_EQ(trim_whitespace("\u2000x\u205fy\u202f"), "x\u205fy");
    // U+180E was whitespace once; Python no longer counts it.
    EXPECT_EQ(trim_whitespace("\u180ex"), "\u180ex");

    // U+00A0 and \x1f separate words. Runs of whitespace give no empty pieces, so an empty or
    // blank text yields an empty vector.
    EXPECT_EQ(split_ws(" a\u00a0b\x1f"
                       "c "),
              (Views{"a", "b", "c"}));
    EXPECT_EQ(split_ws(""), Views{});
    EXPECT_EQ(split_ws("  "), Views{});
    EXPECT_EQ(split_ws("\u00e9t\u00e9\u3000\u00e0"), (Views{"\u00e9t\u00e9", "\u00e0"}));

    struct Case {
        std::string_view text;
        Views lines;
    };
    // Lines break at \n, \r, \x1c, U+0085, U+2028 and U+2029, and \r\n counts as a single break.
    // \t and \x1f are not breaks. A final break adds no empty line, so "\n" gives one empty line
    // and "" gives none.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"\n", {""}},
        {"a\r\n\nb", {"a", "", "b"}},
        {"a\r\rb", {"a", "", "b"}},
        {"a\tb\x1f"
         "c",
         {"a\tb\x1f"
          "c"}},
        {"a\x1c"
         "b\u2028"
         "c",
         {"a", "b", "c"}},
        {"a\u0085b\u2029", {"a", "b"}},
        {"\r", {""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_lines(c.text), c.lines) << testing::PrintToString(c.text);
    }
}

// trim_whitespace_start trims only the front. trim_unicode_white_space uses the Unicode set, which
// keeps \x1c..\x1f but removes U+0085 and U+2028. A byte that is not a whole character stops
// trimming on either side.
TEST(Whitespace, StartOnlyAndTheUnicodeSet) {
    EXPECT_EQ(trim_whitespace_start("\x1c\u3000 a b \t"), "a b \t");
    EXPECT_EQ(trim_whitespace_start(" \u00a0"), "");
    EXPECT_EQ(trim_whitespace_start("\u200b "), "\u200b ");
    // Unicode White_Space leaves the information separators U+001C-001F alone.
    EXPECT_EQ(trim_unicode_white_space("\t\u3000x\x1c \u2028"), "x\x1c");
    EXPECT_EQ(trim_unicode_white_space("\x1fx\x1c"), "\x1fx\x1c");
    EXPECT_EQ(trim_unicode_white_space(" \u0085 "), "");
    EXPECT_TRUE(is_unicode_white_space(0x3000));
    EXPECT_FALSE(is_unicode_white_space(0x1C));
    // Ill-formed bytes are no whitespace: a cut U+3000 stays.
    EXPECT_EQ(trim_unicode_white_space(" \xE3\x80"), "\xE3\x80");
    EXPECT_EQ(trim_whitespace_start("\x80 "), "\x80 ");
}

// A white-space character counts only when every one of its bytes is there: a cut or ill-formed
// sequence beside one, or before any byte, splits and trims as the text decoded with replacement
// does (E2 80 is no EN QUAD, and the digit after it stays a digit).
TEST(Whitespace, OnlyAWholeCharacterIsWhiteSpace) {
    // One member of each byte length and range of the whitespace set, so every multi-byte space
    // yields cut prefixes below.
    const std::string_view spaces[] = {"\t",     "\x1c",   " ",      "\u0085", "\u00a0",
                                       "\u1680", "\u2000", "\u200a", "\u2028", "\u2029",
                                       "\u202f", "\u205f", "\u3000"};
    // Bad bytes are lone continuation bytes, bytes that can never lead, and a cut four-byte
    // sequence. Every proper prefix of each multi-byte space is added too; U+3000, for example,
    // adds E3 and E3 80.
    std::vector<std::string> bad = {"\x80", "\xbf", "\xc0", "\xff", "\xf0", "\xf0\x9f\x98"};
    for (std::string_view space : spaces) {
        for (size_t cut = 1; cut < space.size(); ++cut) bad.emplace_back(space.substr(0, cut));
    }
    // Continuation bytes that may complete a cut prefix into a whole character, and leads C2 and
    // E2 that start a new sequence. Both the completed and the still-cut cases are covered.
    const std::string_view after[] = {"", "1", "a", "\x80", "\x8a", "\xa8", "\xc2", "\xe2"};
    // The split of the bytes, each piece decoded, against the split of the decoded text: the
    // decoded text is well formed, where whole characters are all there is.
    const auto words = [](std::string_view text) {
        std::vector<std::string> out;
        for (std::string_view word : split_ws(text)) out.push_back(replace_invalid_utf8(word));
        return out;
    };
    // Rebuilds a split from unicode_white_space_length_at, which gives the byte length of a
    // White_Space character at pos or 0. Treating the end as a one-byte separator flushes the last
    // word.
    const auto unicode_words = [](std::string_view text) {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t pos = 0; pos <= text.size();) {
            const size_t n = pos < text.size() ? unicode_white_space_length_at(text, pos) : 1;
            if (n == 0) {
                ++pos;
                continue;
            }
            if (pos > start) out.push_back(replace_invalid_utf8(text.substr(start, pos - start)));
            pos += n;
            start = pos;
        }
        return out;
    };
    for (std::string_view space : spaces) {
        for (const std::string& b : bad) {
            for (std::string_view a : after) {
                // The bad bytes are placed four ways: alone between digits, after a space, before
                // a space, and at the front of a text that ends in a space. Both ends of the trims
                // therefore meet them.
                const std::string texts[] = {
                    fmt::format("5{}{}7", b, a),
                    fmt::format("5{}{}{}7", space, b, a),
                    fmt::format("5{}{}{}7", b, space, a),
                    fmt::format("{}{}{}", b, a, space),
                };
                for (const std::string& text : texts) {
                    const std::string decoded = replace_invalid_utf8(text);
                    const std::string shown = testing::PrintToString(text);
                    EXPECT_EQ(words(text), words(decoded)) << shown;
                    EXPECT_EQ(unicode_words(text), unicode_words(decoded)) << shown;
                    // Trimming the raw bytes and then decoding must equal trimming the decoded
                    // text, so trimming neither removes bad bytes nor stops short of a real space.
                    EXPECT_EQ(replace_invalid_utf8(trim_whitespace(text)), trim_whitespace(decoded))
                        << shown;
                    EXPECT_EQ(replace_invalid_utf8(trim_unicode_white_space(text)),
                              trim_unicode_white_space(decoded))
                        << shown;
                }
            }
        }
    }
}

// Empty pieces are kept, so here n separators give n+1 pieces and "" gives one empty piece.
TEST(Split, OnOneSeparatorKeepsEmptyPieces) {
    EXPECT_EQ(split_on("", ','), Views{""});
    EXPECT_EQ(split_on("a", ','), Views{"a"});
    EXPECT_EQ(split_on(",a,,b,", ','), (Views{"", "a", "", "b", ""}));
    EXPECT_EQ(split_on("a b", ' '), (Views{"a", "b"}));
}

// The match is bytewise, so a doubled space misses "my cv", and an empty word list matches
// nothing.
TEST(Split, ContainsAnyIsAPlainSubstringTest) {
    constexpr std::string_view words[] = {"my cv", "r\u00e9sum\u00e9"};
    EXPECT_TRUE(contains_any("see my cv.", words));
    EXPECT_TRUE(contains_any("xr\u00e9sum\u00e9x", words));
    EXPECT_FALSE(contains_any("my  cv", words));
    EXPECT_FALSE(contains_any("", words));
    EXPECT_FALSE(contains_any("anything", {}));
}

// is_ascii accepts every byte below 0x80, DEL included. count_chars counts code points, so one
// character each of one to four bytes gives 4. ascii_lower changes only A-Z. hex_digit_value gives
// -1 for the neighbours of each digit and letter range, and for bytes above 0x7F.
TEST(Ascii, TestsCaseAndHexDigits) {
    EXPECT_TRUE(is_ascii(""));
    EXPECT_TRUE(is_ascii("0123456789abcdef\x7f"));
    EXPECT_FALSE(is_ascii("0123456789abcdef\x80"));  // past the first eight-byte block
    EXPECT_FALSE(is_ascii("\xC3\xA9"));
    EXPECT_EQ(count_chars("a\u00e9\u20ac\U0001F600"), 4u);
    EXPECT_EQ(ascii_lower("AbZ\u00c9@["), "abz\u00c9@[");
    EXPECT_TRUE(iequals_ascii("Content-TYPE", "content-type"));
    EXPECT_FALSE(iequals_ascii("content-type", "content-typ"));
    EXPECT_FALSE(iequals_ascii("\u00c9", "\u00e9"));  // only ASCII letters fold
    EXPECT_FALSE(iequals_ascii("@", "`"));            // 0x40 and 0x60 differ by the case bit
    const std::pair<char, int> digits[] = {{'0', 0},  {'9', 9},  {'a', 10},   {'F', 15},
                                           {'g', -1}, {'G', -1}, {'/', -1},   {':', -1},
                                           {'@', -1}, {'`', -1}, {'\xC3', -1}};
    for (auto [c, value] : digits) EXPECT_EQ(hex_digit_value(c), value) << c;
}

// Two leading spaces put "word" at 2, "next" starts at 8, and "  word  next\n" is 13 bytes, so the
// second line starts at 13.
TEST(Whitespace, ResultsAreViewsIntoTheArgument) {
    const std::string text = "  word  next\nline ";
    const std::string_view trimmed = trim_whitespace(text);
    EXPECT_EQ(trimmed.data(), text.data() + 2);
    EXPECT_EQ(split_ws(text)[1].data(), text.data() + 8);
    EXPECT_EQ(split_lines(text)[1].data(), text.data() + 13);
}

// to_lower applies full mapping with final sigma: capital sigma becomes final only after a cased
// letter and with none following it. lowercase_with_folds also folds sharp s to "ss", splits
// ligatures, and maps final sigma and long s to plain forms. U+0130 lowers to "i" plus a combining
// dot, and U+00B5 is left alone by both.
TEST(Lowercase, FullMappingAndFolds) {
    struct Case {
        std::string_view text;
        std::string_view lower;
        std::string_view folded;
    };
    const Case cases[] = {
        {"Stra\u00dfe", "stra\u00dfe", "strasse"},
        {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2", "\u03bf\u03b4\u03bf\u03c3"},
        {"\u03a3", "\u03c3", "\u03c3"},  // no cased letter before: not final
        {"\u039f\u03a3 x", "\u03bf\u03c2 x", "\u03bf\u03c3 x"},
        {"\ufb03", "\ufb03", "ffi"},
        {"\ufb00\ufb01\ufb02\ufb04\ufb05\ufb06", "\ufb00\ufb01\ufb02\ufb04\ufb05\ufb06",
         "fffiflfflstst"},
        {"\u0130", "i\u0307", "i\u0307"},
        {"\u00b5", "\u00b5", "\u00b5"},
        {"\u1e9e", "\u00df", "ss"},
        {"\u017f", "\u017f", "s"},
        {"\u212a", "k", "k"},  // Kelvin sign: ASCII only after lower-casing
        {"MiXeD 123", "mixed 123", "mixed 123"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_lower(c.text), c.lower) << testing::PrintToString(c.text);
        EXPECT_EQ(lowercase_with_folds(c.text), c.folded) << testing::PrintToString(c.text);
    }
}

// Full upper-casing can lengthen text: sharp s gives "SS", the fi ligature gives "FI", and U+0149
// gives an apostrophe plus "N".
TEST(Uppercase, FullMapping) {
    struct Case {
        std::string_view text;
        std::string_view upper;
    };
    const Case cases[] = {
        {"Stra\u00dfe", "STRASSE"},        // one letter becomes two
        {"\u0131nbox", "INBOX"},           // dotless i
        {"\ufb01le", "FILE"},              // a ligature splits
        {"\u0149", "\u02bcN"},             // n preceded by apostrophe
        {"\u03c2\u03c3", "\u03a3\u03a3"},  // both sigmas
        {"mixed 123", "MIXED 123"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_upper(c.text), c.upper) << testing::PrintToString(c.text);
    }
}

TEST(Columns, PrefixAndPadCountCharacters) {
    EXPECT_EQ(prefix_chars("\u00e4bc", 2), "\u00e4b");
    EXPECT_EQ(prefix_chars("\u00e4bc", 2).size(), 3u);
    EXPECT_EQ(prefix_chars("ab", 5), "ab");
    EXPECT_EQ(prefix_chars("ab", 2), "ab");
    EXPECT_EQ(prefix_chars("\U0001F600\U0001F600", 1), "\U0001F600");
    EXPECT_EQ(pad_right("\u00e4b", 4), "\u00e4b  ");
    EXPECT_EQ(pad_right("abcdef", 4), "abcdef");
    EXPECT_EQ(pad_right("abcd", 4), "abcd");
}

// Surrounding Python whitespace, a sign, single underscores between digits, and any BMP decimal
// digit, even mixed across scripts, are accepted. The range is symmetric, so -9223372036854775808
// is rejected as well.
TEST(Integers, PyInt) {
    struct Case {
        std::string_view text;
        std::optional<int64_t> value;
    };
    const Case cases[] = {
        {" 42 ", 42},
        {"+7", 7},
        {"-0", 0},
        {"1_000", 1000},
        {"\u00a0-12\u3000", -12},
        {"\u0663\u0664", 34},
        {"1\u0662_\uff13", 123},  // scripts may mix
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775807", -INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", std::nullopt},
        {"1__0", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+-5", std::nullopt},
        {"0x10", std::nullopt},
        {"1.0", std::nullopt},
        {"- 5", std::nullopt},
        {"\U0001D7CF", std::nullopt},  // mathematical bold one: outside the BMP
        {"\u00b2", std::nullopt},      // superscripts are digits, not decimals
    };
    for (const Case& c : cases) {
        EXPECT_EQ(py_int(c.text), c.value) << testing::PrintToString(c.text);
    }
}

TEST(Integers, Base16) {
    struct Case {
        std::string_view text;
        std::optional<int64_t> value;
    };
    const Case cases[] = {
        {"0x8", 8},
        {"0X_ff", 255},
        {"-0x8", -8},
        {"ff", 255},
        {" +Ab_cD ", 0xabcd},
        {"\u0663f", 0x3f},
        {"0", 0},
        {"7fffffffffffffff", INT64_MAX},
        {"8000000000000000", std::nullopt},
        {"-8000000000000000", std::nullopt},
        {"0x", std::nullopt},
        {"0x_", std::nullopt},
        {"0x__f", std::nullopt},
        {"0xg", std::nullopt},
        {"\uff41", std::nullopt},  // a full-width letter is no hex digit
        {"", std::nullopt},
        {"-", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_int_base(c.text, 16), c.value) << testing::PrintToString(c.text);
    }
}

// Base 16 is the only base accepted; any other exits with 101 and names base 16.
TEST(Integers, OtherBasesAreAFault) {
    EXPECT_EXIT(parse_int_base("10", 10), testing::ExitedWithCode(101), "base 16");
}

// Only the form is checked, so 40 octal digits pass although their value exceeds int64. An
// Arabic-Indic six is rejected here, although py_int accepts such digits.
TEST(Integers, Base8Validity) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    const Case cases[] = {
        {"644", true},    {"0o644", true},   {"0O_7", true},
        {"+0o1_2", true}, {" -0 ", true},    {"1234567012345670123456701234567012345670", true},
        {"0o", false},    {"0o_", false},    {"8", false},
        {"6_", false},    {"6__4", false},   {"_6", false},
        {"0o__6", false}, {"\u0666", false}, {"", false},
        {"+", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_base8(c.text), c.valid) << testing::PrintToString(c.text);
    }
}

// decimal_value and is_digit_char are set only for BMP code points in these rows. is_digit_char
// also covers superscripts but not the subscript or the circled one. is_word_char accepts letters,
// numbers of any kind and "_", but not the middle dot or a combining mark. 0x066A lies just past
// the Arabic-Indic digits and checks the end of that range.
TEST(Characters, DigitsAndWordCharacters) {
    struct Case {
        char32_t c;
        std::optional<int> decimal;
        bool digit;
        bool word;
    };
    const Case cases[] = {
        {U'7', 7, true, true},
        {0x0667, 7, true, true},
        {0xFF19, 9, true, true},
        {0xABF0, 0, true, true},
        {0x00B2, std::nullopt, true, true},
        {0x2079, std::nullopt, true, true},
        {0x2082, std::nullopt, false, true},   // subscript two
        {0x2460, std::nullopt, false, true},   // circled one
        {0x1D7CE, std::nullopt, false, true},  // a non-BMP decimal digit
        {0x00BD, std::nullopt, false, true},   // one half: category No
        {U'_', std::nullopt, false, true},
        {0x00E9, std::nullopt, false, true},
        {0x4E00, std::nullopt, false, true},
        {U'-', std::nullopt, false, false},
        {U' ', std::nullopt, false, false},
        {0x00B7, std::nullopt, false, false},
        {0x0301, std::nullopt, false, false},  // combining mark
        {0x066A, std::nullopt, false, false},  // Arabic percent sign, right after the digits
    };
    for (const Case& c : cases) {
        const auto code = static_cast<uint32_t>(c.c);
        EXPECT_EQ(decimal_value(c.c), c.decimal) << std::hex << code;
        EXPECT_EQ(is_digit_char(c.c), c.digit) << std::hex << code;
        EXPECT_EQ(is_word_char(c.c), c.word) << std::hex << code;
    }
}

}  // namespace
}  // namespace tessivo::pystr
