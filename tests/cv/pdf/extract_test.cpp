#include "cv/pdf/extract.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../../printable.hpp"
#include "compress.hpp"
#include "cv/pdf/document.hpp"
#include "pdf_fixture.hpp"
#include "pystr.hpp"

namespace tessivo::cv::pdf {
namespace {

using namespace std::literals;
using testing::PdfObjects;
using testing::ref;
using testing_support::printable;

std::string utf8(std::u32string_view chars) {
    std::string out;
    for (char32_t c : chars) pystr::append_utf8(out, c);
    return out;
}

// A map whose table shows every byte as itself; widths 500 unless given.
CharMap identity_map(double space_width = 250.0) {
    CharMap map;
    FontEncoding::Table table;
    for (size_t i = 0; i < table.entries.size(); ++i) {
        table.entries[i] = std::u32string(1, static_cast<char32_t>(i));
    }
    map.encoding.value = std::move(table);
    map.space_key = U" ";
    map.space_width = space_width;
    return map;
}

CharMap codec_map(std::u32string codec) {
    CharMap map;
    map.encoding.value = FontEncoding::Codec{std::move(codec)};
    map.space_key = U" ";
    return map;
}

std::vector<FontEntry> one_font(CharMap map, std::string name = "F1") {
    std::vector<FontEntry> fonts;
    fonts.push_back(FontEntry{std::move(name), std::make_shared<const CharMap>(std::move(map))});
    return fonts;
}

PdfResult<CappedText> walk_content(std::string_view content, std::vector<FontEntry> fonts = {}) {
    return content_text(nullptr, nullptr, std::make_shared<const FontTable>(std::move(fonts)),
                        content, nullptr);
}

PdfResult<std::string> walk(std::string_view content, std::vector<FontEntry> fonts = {}) {
    auto text = walk_content(content, std::move(fonts));
    if (!text) return std::unexpected(text.error());
    return utf8(text->kept);
}

struct TextCase {
    std::string_view content;
    std::string_view expected;
};

void expect_texts(std::span<const TextCase> cases, const std::vector<FontEntry>& fonts = {}) {
    for (const auto& c : cases) {
        const auto text = walk(c.content, fonts);
        ASSERT_TRUE(text.has_value()) << c.content << ": " << text.error().message;
        EXPECT_EQ(*text, c.expected) << c.content;
    }
}

TEST(ContentText, LineBreaksAndSpacesFromPositions) {
    const TextCase cases[] = {
        // Hello is 5 x 500 x 12 / 1000 = 30 wide; a space needs 30 + 12 x 500 / 1000 = 36.
        {"(Hello) Tj 40 0 Td (World) Tj", "Hello World"},
        {"(Hello) Tj 35 0 Td (World) Tj", "HelloWorld"},
        {"(A) Tj 12 0 Td (B) Tj", "A B"},  // exactly the threshold
        {"(A) Tj 11.9 0 Td (B) Tj", "AB"},
        // Backwards: a space only when the new string ends left of the previous one's start.
        {"(A) Tj -40 0 Td (B) Tj", "A B"},
        {"(A) Tj -3 0 Td (B) Tj", "AB"},
        // A move across the line of more than 0.8 x 12 breaks it.
        {"BT 100 700 Td (Hello) Tj 0 -14 Td (World) Tj ET", "Hello\nWorld"},
        {"BT (A) Tj 0 -9.5 Td (B) Tj ET", "AB"},
        {"BT 500 500 Td ET", ""},  // no last character yet
        // Leading: TD sets it, T* and the quote operators use it.
        {"BT (A) Tj 0 -14 TD (B) Tj T* (C) Tj ET", "A\nB\nC"},
        {"BT 14 TL (A) Tj T* (B) Tj ET", "A\nB"},
        {"BT 9 TL (A) Tj T* (B) Tj ET", "AB"},
        {"BT 14 TL (A) Tj (B) ' ET", "A\nB"},
        {"BT 14 TL (A) Tj 1 2 (B) \" ET", "A\nB"},
        {"BT 14 TL (A) Tj 2 (B) \" ET", "A"},  // too few operands: ignored
        {"BT (A) Tj 12 TD (B) Tj ET", "AB"},   // one operand: nothing
        // Tm and cm: the position is that of the text matrix times the current matrix.
        {"BT 1 0 0 1 0 0 Tm (A) Tj 1 0 0 1 0 -20 Tm (B) Tj ET", "A\nB"},
        // The check runs where the next string is shown, so the space lands before it.
        {"BT (A) Tj ET 1 0 0 1 100 0 cm BT (B) Tj ET", "A B"},
        {"BT (A) Tj ET 1 0 0 1 cm BT (B) Tj ET", "AB"},          // four numbers: identity
        {"BT (A) Tj ET 1 0 0 1 100 /x cm BT (B) Tj ET", "AB"},   // a name: identity
        {"BT (A) Tj ET 1 0 0 1 100 0 cm Q BT (B) Tj ET", "AB"},  // Q on an empty stack
        {"q 1 0 0 1 100 0 cm Q BT (A) Tj ET BT (B) Tj ET", "AB"},
        // A text matrix turned by 90 degrees swaps the two directions.
        {"BT 0 1 -1 0 100 100 Tm (Hello) Tj 40 0 Td (World) Tj 0 -14 Td (X) Tj ET",
         "Hello World\nX"},
        // Comments, unknown operators and operands left over.
        {"% a comment\n(A) Tj 1 2 re f % another\r(B) Tj 7 8", "AB"},
        {"(A)Tj(B)Tj", "AB"},
    };
    expect_texts(cases);
}

TEST(ContentText, FontSelectionAndSizes) {
    // F1 shows bytes as themselves and has a 500-wide space: Tf sets space_advance to 250.
    const auto fonts = one_font(identity_map(500.0));
    const TextCase cases[] = {
        // 5 x 500 x 10 / 1000 = 25, and a space adds 10 x 250 / 1000 = 2.5.
        {"/F1 10 Tf (Hello) Tj 27.5 0 Td (World) Tj", "Hello World"},
        {"/F1 10 Tf (Hello) Tj 27.4 0 Td (World) Tj", "HelloWorld"},
        // At size 10 the line limit is 0.8 x 10 = 8 exactly: a move of 8 is no break.
        {"/F1 10 Tf (A) Tj 0 -8 Td (B) Tj", "AB"},
        {"/F1 10 Tf (A) Tj 0 -8.01 Td (B) Tj", "A\nB"},
        // A negative size makes every check after a move a line break; strings shown one
        // after the other are one run and are not checked.
        {"/F1 -12 Tf (A) Tj 0 0 Td (B) Tj", "A\nB"},
        {"/F1 -12 Tf (A) Tj (B) Tj", "AB"},
        // q and Q save the font and its size; Q on an empty stack keeps them.
        {"q /F1 20 Tf Q (\x80) Tj", "\u20AC"},
        {"/F1 20 Tf Q (\x80) Tj", "\u0080"},
        // An unknown font shows every byte as U+FFFD; a size that is no number keeps the old.
        {"/F9 10 Tf (ab) Tj", "\uFFFD\uFFFD"},
        {"/F1 /big Tf (Hello) Tj 40 0 Td (World) Tj", "Hello World"},
        {"Tf (a) Tj", "\uFFFD"},
        {"(2) Tf (a) Tj", "\uFFFD"},
    };
    expect_texts(cases, fonts);
}

TEST(ContentText, ShowTextArrays) {
    const auto fonts = one_font(identity_map(500.0));
    const TextCase cases[] = {
        // With space_advance 250 the gap limit is 237.5.
        {"/F1 12 Tf [(A) -300 (B)] TJ", "A B"},
        {"/F1 12 Tf [(A) -200 (B)] TJ", "AB"},
        {"/F1 12 Tf [(A ) 600 (B)] TJ", "A B"},
        // A kern to the left is never a word gap.
        {"/F1 12 Tf [(A) 600 600 (B)] TJ", "AB"},
        {"/F1 12 Tf [(A) 300 (B)] TJ", "AB"},
        {"/F1 12 Tf [600 (A)] TJ", "A"},
        {"/F1 12 Tf [(A) /N (B) true [1] (C)] TJ", "A/NBC"},
        // A string where an array belongs: its bytes count as numbers, kerns to the left.
        {"/F1 12 Tf (A) Tj (aa) TJ", "A"},
        {"/F1 12 Tf (A) Tj <F0F0> TJ", "A"},
        {"/F1 12 Tf /AB TJ", "/AB"},
        {"/F1 12 Tf <</K 1>> TJ", "/K"},
        {"TJ", ""},
    };
    expect_texts(cases, fonts);
}

// The pen: strings advance by their widths with character spacing (Tc), word spacing (Tw) and
// the horizontal scale (Tz), saved by q and Q; TJ numbers move the pen. F1 shows bytes as
// themselves, 500 wide, with a 500-wide space: at size 10 a letter is 5 wide and the space term
// of the gap test is 10 x 250 / 1000 = 2.5.
TEST(ContentText, PenAdvancesWithSpacing) {
    const auto fonts = one_font(identity_map(500.0));
    const TextCase cases[] = {
        {"/F1 10 Tf (AB) Tj 14 0 Td (C) Tj", "AB C"},
        {"/F1 10 Tf 2 Tc (AB) Tj 14 0 Td (C) Tj", "ABC"},   // AB is 10 + 2 x 2 wide
        {"/F1 10 Tf -1 Tc (AB) Tj 11 0 Td (C) Tj", "ABC"},  // 10 - 1: one code fewer
        {"/F1 10 Tf -1 Tc (AB) Tj 11.5 0 Td (C) Tj", "AB C"},
        // Character spacing as wide as the space term spaces out every code.
        {"/F1 10 Tf 3 Tc (Ie) Tj (x) Tj", "I e x"},
        {"/F1 10 Tf 2 Tc (Ie) Tj (x) Tj", "Iex"},
        {"/F1 10 Tf 3 Tc (A B) Tj", "A B"},
        {"/F1 10 Tf 3 Tc (Ie) Tj 0 Tc 11 0 Td (x) Tj", "I ex"},
        {"/F1 10 Tf 3 Tc [(Ie)] TJ", "I e"},
        // Word spacing widens the space code: the string ends at 15 + 3.
        {"/F1 10 Tf 3 Tw (A B) Tj 20 0 Td (C) Tj", "A BC"},
        {"/F1 10 Tf (A B) Tj 20 0 Td (C) Tj", "A B C"},
        // Half the horizontal scale: AB is 5 wide and the space term 1.25.
        {"/F1 10 Tf 50 Tz (AB) Tj 7 0 Td (C) Tj", "AB C"},
        {"/F1 10 Tf 50 Tz (AB) Tj 6 0 Td (C) Tj", "ABC"},
        // q and Q save the spacing; the double quote sets Tc from its second operand.
        {"/F1 10 Tf q 5 Tc Q (AB) Tj 13 0 Td (C) Tj", "AB C"},
        {"/F1 10 Tf 14 TL 0 2 (AB) \" 16 0 Td (C) Tj", "ABC"},
        {"/F1 10 Tf 14 TL 0 0 (AB) \" 16 0 Td (C) Tj", "AB C"},
        // A kern that moves the pen back does not move the string's end.
        {"/F1 10 Tf [(AB) 500] TJ 10 0 Td (C) Tj", "ABC"},
        // After a move only the positions count: C adjoins AB whatever the kern did.
        {"/F1 10 Tf [(AB) -300] TJ 10 0 Td (C) Tj", "ABC"},
        {"/F1 10 Tf [(AB) -300] TJ (C) Tj", "AB C"},
    };
    expect_texts(cases, fonts);
}

// Line breaks and spaces are decided where a string is shown, from where the previous run of
// strings started and how far it reached; moves with nothing shown between them add nothing.
TEST(ContentText, GapsDecidedWhereAStringIsShown) {
    const auto fonts = one_font(identity_map(500.0));
    const TextCase cases[] = {
        // A cell or glyph placed by its own matrix, then moved: one word.
        {"BT /F1 10 Tf 1 0 0 1 0 0 Tm (A) Tj 1 0 0 1 0 0 Tm 5 0 Td (B) Tj ET", "AB"},
        {"BT /F1 10 Tf 1 0 0 1 0 0 Tm (A) Tj 1 0 0 1 5 0 Tm (B) Tj 1 0 0 1 20 0 Tm (C) Tj ET",
         "AB C"},
        // A line break, then a move along the new line before anything is shown.
        {"/F1 10 Tf (A) Tj 0 -20 Td 50 0 Td (B) Tj", "A\nB"},
        {"/F1 10 Tf (A) Tj 0 -20 Td 0 20 Td (B) Tj", "AB"},
        // Strings shown one after the other, and the items of TJ, are one run.
        {"/F1 10 Tf (A) Tj (B) Tj [(C) (D)] TJ", "ABCD"},
        {"/F1 10 Tf [(A) -300 (B)] TJ", "A B"},
        // A move back on the same line: a table cell left of the one before.
        {"/F1 10 Tf 100 0 Td (Right) Tj -100 0 Td (Left) Tj", "Right Left"},
    };
    expect_texts(cases, fonts);
}

// Text whose x axis points left or down measures its moves along that axis.
TEST(ContentText, TurnedTextMeasuresAlongItsOwnAxis) {
    const TextCase cases[] = {
        {"BT -1 0 0 -1 100 100 Tm (Hello) Tj 40 0 Td (World) Tj ET", "Hello World"},
        {"BT -1 0 0 -1 100 100 Tm (Hello) Tj 35 0 Td (World) Tj ET", "HelloWorld"},
        {"BT 0 -1 1 0 100 100 Tm (Hello) Tj 40 0 Td (World) Tj ET", "Hello World"},
        {"BT 0 -1 1 0 100 100 Tm (Hello) Tj 40 0 Td (World) Tj 0 -14 Td (X) Tj ET",
         "Hello World\nX"},
        {"BT 0 1 -1 0 100 100 Tm (Hello) Tj 35 0 Td (World) Tj ET", "HelloWorld"},
    };
    expect_texts(cases);
}

struct FailureCase {
    std::string_view content;
    std::string_view message;
};

TEST(ContentText, OperatorFailures) {
    const FailureCase cases[] = {
        {"(abc) Tw", "could not convert operand to float"},
        {"/x TL", "could not convert operand to float"},
        {"(x) 0 Td", "could not convert operand to float"},
        {"0 (x) Td", "could not convert operand to float"},
        {"[/F1] 12 Tf", "unhashable font name"},
        {"<</F 1>> 12 Tf", "unhashable font name"},
        {"5 Tj", "bad Tj operand"},
        {"<</A 1>> Tj", "bad Tj operand"},
        {"[72 300] Tj", "bad Tj operand"},
        {"[72 1.5] Tj", "bad Tj operand"},
        {"5 TJ", "TJ operand is not iterable"},
        {"1 (x) TD", "bad operand type for unary -"},
        {"1 BI /W 1 ID x EI", "operands before inline image"},
        {"(A) Tj (x", "Stream has ended unexpectedly"},
        {")", "Invalid Elementary Object"},
    };
    for (const auto& c : cases) {
        const auto text = walk(c.content);
        ASSERT_FALSE(text.has_value()) << c.content;
        EXPECT_EQ(text.error().message, c.message) << c.content;
    }
    // "true" starts with a letter: it is read as an operator, and Tj then has no operand.
    for (std::string_view fine : {"12 Tz", "(2.5) Tw", " 3 Tw", "Tw", "<322e35> Tw", "true Tj"}) {
        EXPECT_TRUE(walk(fine).has_value()) << fine;
    }
}

TEST(ContentText, LongOperatorEndsThePage) {
    const std::string content = std::string(200, 'x') + " (A) Tj";
    const auto text = walk(content);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind, PdfErrorKind::Limit);
}

TEST(ContentText, OnlyTheFirstOperandsMatter) {
    // Long runs of operands are counted, not kept; the operators still find theirs.
    const TextCase cases[] = {
        {"BT 14 TL (A) Tj 1 2 (B) 4 5 6 7 8 9 10 11 \" ET", "A\nB"},
        {"(A) Tj 12 0 3 4 5 6 7 8 9 10 11 12 13 Td (B) Tj", "A B"},
    };
    expect_texts(cases);
}

TEST(ShowString, Decoding) {
    struct Case {
        std::string_view content;
        CharMap map;
        std::string_view expected;
    };
    CharMap ligature = identity_map();
    ligature.to_unicode.insert(U"X", U"fi");
    ligature.to_unicode.insert(U"Y", U"Z");
    ligature.to_unicode.insert(U"W", U"");
    const Case cases[] = {
        {"(\x80\x81) Tj", identity_map(), "\u0080\u0081"},
        {"<00480069> Tj", codec_map(U"utf-16-be"), "Hi"},
        {"<004800> Tj", codec_map(U"utf-16-be"), "\x00H\x00"sv},
        {"<D83DDE00> Tj", codec_map(U"utf-16-be"), "\U0001F600"},
        {"<C4E3> Tj", codec_map(U"gbk"), "\u4F60"},
        {"<C4E3> Tj", codec_map(U"gb18030"), "\u4F60"},
        {"<C4> Tj", codec_map(U"gbk"), "\u00C4"},
        {"<A4A4> Tj", codec_map(U"cp950"), "\u4E2D"},
        {"<8ABF> Tj", codec_map(U"cp932"), "\u6F22"},
        {"<FF00> Tj", codec_map(U"cp932"), "\u00FF\x00"sv},
        {"<41> Tj", codec_map(U"/Foo"), "A"},
        {"(aXbYcWd) Tj", std::move(ligature), "afibZcd"},
        {"/Hello Tj", identity_map(), "/Hello"},
        {"[72 105] Tj", identity_map(), "Hi"},
    };
    for (const auto& c : cases) {
        CharMap map = c.map;
        const auto text = walk("/F1 12 Tf "s + std::string(c.content), one_font(std::move(map)));
        ASSERT_TRUE(text.has_value()) << c.content << ": " << text.error().message;
        EXPECT_EQ(*text, c.expected) << printable(c.content);
    }
    // The built-in map before any Tf: Windows-1252, its undefined bytes as themselves.
    EXPECT_EQ(walk("(\x80\x81) Tj").value(), "\u20AC\u0081");
    const auto list = walk("/F1 12 Tf [72] Tj", one_font(codec_map(U"gbk")));
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().message, "'list' object has no attribute 'decode'");
}

TEST(ShowString, RightToLeftRunsComeOutInReadingOrder) {
    const auto fonts = one_font(codec_map(U"utf-16-be"));
    const TextCase cases[] = {
        // Alef, bet, gimel shown in byte order read right to left.
        {"/F1 12 Tf <05D005D105D2> Tj", "\u05D2\u05D1\u05D0"},
        {"/F1 12 Tf <05D005D105D20041> Tj", "\u05D2\u05D1\u05D0A"},
        {"/F1 12 Tf <006100620063> Tj <05D005D1> Tj", "abc\u05D1\u05D0"},
        // Neutral characters between right-to-left letters stay inside the run.
        {"/F1 12 Tf <05D0002005D1> Tj", "\u05D1 \u05D0"},
        {"/F1 12 Tf <05D000310032> Tj", "\u05D012"},
    };
    expect_texts(cases, fonts);
}

// Hebrew letters 6 wide at size 12 with a space term of 1.5. A gap between two right-to-left
// words goes between them in reading order; letters drawn one by one moving left are already in
// reading order.
TEST(ShowString, RightToLeftGapsAndLeftwardRuns) {
    const auto fonts = one_font(codec_map(U"utf-16-be"));
    const TextCase cases[] = {
        // Two words drawn left to right, each in visual order: the right one reads first.
        {"/F1 12 Tf BT <05D105D0> Tj 20 0 Td <05D305D2> Tj ET", "\u05D2\u05D3 \u05D0\u05D1"},
        {"/F1 12 Tf BT [<05D105D0> -300 <05D305D2>] TJ ET", "\u05D2\u05D3 \u05D0\u05D1"},
        // One glyph per matrix, each left of the one before, a word gap before the third.
        {"/F1 12 Tf BT 1 0 0 1 100 0 Tm <05D0> Tj 1 0 0 1 94 0 Tm <05D1> Tj 1 0 0 1 80 0 Tm "
         "<05D2> Tj ET",
         "\u05D0\u05D1 \u05D2"},
        // Glyphs in reading order in one TJ, each kern stepping back over the glyph drawn and
        // the next one; a wider step is a word gap.
        {"/F1 12 Tf BT 100 0 Td [<05D0> 1000 <05D1> 1000 <05D2> 1300 <05D3>] TJ ET",
         "\u05D0\u05D1\u05D2 \u05D3"},
        {"/F1 12 Tf BT [<> 1000 <05D0>] TJ ET", "\u05D0"},
        // After text drawn first at the left of the line, a jump right and letters stepping
        // left from there: they read before it.
        {"/F1 12 Tf BT <05D0> Tj 1 0 0 1 100 0 Tm <05D1> Tj 1 0 0 1 94 0 Tm <05D2> Tj 1 0 0 1 88 "
         "0 Tm <05D3> Tj ET",
         "\u05D1\u05D2\u05D3 \u05D0"},
        // Words drawn right to left, each in visual order.
        {"/F1 12 Tf BT 1 0 0 1 100 0 Tm <05D105D0> Tj 1 0 0 1 80 0 Tm <05D305D2> Tj ET",
         "\u05D0\u05D1 \u05D2\u05D3"},
        // Gaps at a change of direction, as before.
        {"/F1 12 Tf BT <006100620063> Tj 30 0 Td <05D005D1> Tj ET", "abc \u05D1\u05D0"},
        {"/F1 12 Tf BT <05D005D1> Tj 20 0 Td <00610062> Tj ET", "\u05D1\u05D0 ab"},
        // Latin text moving left is not reordered; a kern stepping back within a run does not
        // part letters that overlap.
        {"/F1 12 Tf BT [<0061> 1000 <0062>] TJ ET", "ab"},
        {"/F1 12 Tf BT [<0061> 1300 <0062>] TJ ET", "a b"},
        {"/F1 12 Tf BT <05D0> Tj 1 0 0 1 -30 0 Tm <0061> Tj ET", "\u05D0 a"},
    };
    expect_texts(cases, fonts);
}

TEST(ShowString, WidthsAndSpaceKey) {
    TextState state(one_font([] {
        CharMap map = identity_map(300.0);
        map.widths.set(U'A', 700.0);
        map.to_unicode.insert(U"B", U"xy");
        return map;
    }()));
    ASSERT_TRUE(text_operator(
        state, "Tf", std::vector{ContentObject{ContentName{"/F1"}}, ContentObject{int64_t{10}}}));
    EXPECT_EQ(state.space_advance, 150.0);
    // A: 700, space: the full 300, B: 500 (the width of the decoded character).
    const ContentObject shown{ContentString{"A B"}};
    ASSERT_TRUE(show_string(state, std::span(&shown, 1)));
    EXPECT_DOUBLE_EQ(state.pen, (700.0 + 300.0 + 500.0) * 10.0 / 1000.0);
    EXPECT_EQ(state.last_height, 10.0);
    // Tj without operands only records the height.
    state.font_size = 7.0;
    ASSERT_TRUE(text_operator(state, "Tj", {}));
    EXPECT_EQ(state.last_height, 7.0);
}

TEST(TextBuffers, KeepTheFirstCharactersAndTheTrueLast) {
    // A page of more text than is kept: the first kMaxTextChars stay, the last is still known.
    const std::string long_run(kMaxTextChars + 5000, 'a');
    const std::string content = "(" + long_run + ") Tj 0 -20 Td (b) Tj";
    const auto text = walk_content(content);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->kept, std::u32string(kMaxTextChars, U'a'));
    EXPECT_FALSE(text->empty);
    EXPECT_EQ(text->last, U'b');

    // A right-to-left run longer than the cap keeps the letters that read first, quickly.
    std::string hex;
    const size_t letters = 300'000;
    for (size_t i = 0; i < letters; ++i) hex += i % 2 == 0 ? "05D0" : "05D1";
    const auto start = std::chrono::steady_clock::now();
    const auto rtl = walk_content("/F1 12 Tf <" + hex + "> Tj", one_font(codec_map(U"utf-16-be")));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(rtl.has_value());
    ASSERT_EQ(rtl->kept.size(), kMaxTextChars);
    EXPECT_EQ(rtl->kept.front(), U'\u05D1');  // the last letter shown reads first
    EXPECT_EQ(rtl->kept[1], U'\u05D0');
    EXPECT_EQ(rtl->last, U'\u05D0');  // the first letter shown reads last
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(TextBuffers, PendingAndOutputShareTheCap) {
    TextBuffers text;
    for (size_t i = 0; i < kMaxTextChars - 2; ++i) text.push_back(U'a');
    text.flush();
    text.push_back(U'b');
    text.push_front(U'c');  // c b: exactly at the cap
    text.push_front(U'd');  // d c b: the b lies past it
    EXPECT_EQ(text.last_char(), U'b');
    const CappedText all = text.take();
    EXPECT_EQ(all.kept.size(), kMaxTextChars);
    EXPECT_EQ(all.kept.substr(kMaxTextChars - 2), U"dc");
    EXPECT_EQ(all.last, U'b');
}

TEST(TextBuffers, SplitFrontPutsWhatFollowsBetween) {
    TextBuffers text;
    for (char32_t c : U"cba"sv) text.push_front(c);  // a b c
    text.split_front(1);                             // a | b c
    text.push_back(U'x');
    text.push_back(U'y');
    EXPECT_EQ(text.last_char(), U'y');  // where the next character is pushed back
    const CappedText all = text.take();
    EXPECT_EQ(all.kept, U"axybc");
    EXPECT_EQ(all.last, U'c');
    // At the cap the part set aside gives way first; the true last character stays known.
    TextBuffers full;
    for (size_t i = 0; i < kMaxTextChars - 1; ++i) full.push_back(U'a');
    full.push_front(U'b');
    full.split_front(1);
    full.push_back(U'c');
    full.push_front(U'd');
    const CappedText capped = full.take();
    ASSERT_EQ(capped.kept.size(), kMaxTextChars);
    EXPECT_EQ(capped.kept.substr(0, 3), U"dbc");
    EXPECT_EQ(capped.last, U'a');
}

TEST(TextState, SavedStatesAreBounded) {
    TextState state(std::vector<FontEntry>{});
    const size_t pushes = kMaxSavedStates + 1000;
    for (size_t i = 0; i < pushes; ++i) ASSERT_TRUE(text_operator(state, "q", {}));
    EXPECT_EQ(state.saved_states.size(), kMaxSavedStates);
    state.font_size = 3.0;
    for (size_t i = 0; i < pushes; ++i) ASSERT_TRUE(text_operator(state, "Q", {}));
    EXPECT_EQ(state.font_size, 12.0);  // the outermost save still restores
    EXPECT_TRUE(state.saved_states.empty());
}

TEST(OperandToNumber, Table) {
    struct Case {
        ContentObject operand;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {ContentObject{int64_t{-3}}, -3.0},
        {ContentObject{2.5}, 2.5},
        {ContentObject{ContentString{" 2.5\n"}}, 2.5},
        {ContentObject{ContentString{"1e3"}}, 1000.0},
        {ContentObject{ContentString{"-.5E-1"}}, -0.05},
        {ContentObject{ContentString{"5."}}, 5.0},
        {ContentObject{ContentString{"1e999"}}, HUGE_VAL},
        {ContentObject{ContentString{"-1e-999"}}, -0.0},
        {ContentObject{ContentString{"-Infinity"}}, -HUGE_VAL},
        {ContentObject{ContentString{"1 2"}}, std::nullopt},
        {ContentObject{ContentString{"1_0"}}, std::nullopt},
        {ContentObject{ContentString{"\v1"}}, std::nullopt},
        {ContentObject{ContentString{"."}}, std::nullopt},
        {ContentObject{ContentString{"1e"}}, std::nullopt},
        {ContentObject{ContentString{"\xff"}}, std::nullopt},
        {ContentObject{ContentName{"/1"}}, std::nullopt},
        {ContentObject{ContentText{U"42"}}, 42.0},
        {ContentObject{ContentText{U"4\xD800"
                                   U"2"}},
         42.0},
        {ContentObject{true}, std::nullopt},
        {ContentObject{ContentNull{}}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(operand_to_number(c.operand), c.expected);
    }
    const auto nan = operand_to_number(ContentObject{ContentString{"nan"}});
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(MatrixProduct, RowTimesColumn) {
    const Matrix x{1, 2, 3, 4, 5, 6};
    const Matrix y{7, 8, 9, 10, 11, 12};
    EXPECT_EQ(matrix_product(x, y), (Matrix{25, 28, 57, 64, 100, 112}));
}

// --- Inline images ---

struct ImageCase {
    std::string content;      // after BI
    std::string_view error;   // empty: success
    std::string_view rest{};  // what follows the image
};

TEST(ReadInlineImage, ByFilterSizeAndScan) {
    const ImageCase cases[] = {
        // Sized reads: gray 4 x 2 is 8 bytes; RGB 24; CMYK 32; 1 bit per pixel rounds up per row.
        {" /W 4 /H 2 /BPC 8 /CS /G ID \x01\x02\x03\x04\x05\x06\x07\x08 EI Q", "", " Q"},
        {" /W 4 /H 2 /BPC 8 /CS /RGB ID " + std::string(24, 'E') + " EI Q", "", " Q"},
        {" /W 4 /H 2 /BPC 8 /CS /DeviceCMYK ID " + std::string(32, 'E') + " EI Q", "", " Q"},
        {" /W 10 /H 2 /BPC 1 /CS /G ID \xFF\xFF\xFF\xFF EI Q", "", " Q"},
        {" /W 2 /H 1 /CS /I ID EI EI Q", "", " Q"},
        // Wrong sizes: the EI check fails and a scan from the data start finds the real end.
        {" /W 1 /H 1 /CS /G ID abcdef EI Q", "", " Q"},
        {" /W 100 /H 100 /CS /G ID abc EI Q", "", " Q"},
        {" /W -5 /H 2 /CS /G ID abc EI Q", "", " Q"},
        {" /W 9223372036854775807 /H 9 /CS /RGB ID abc EI Q", "", " Q"},
        {" /W 4 /H 2 /BPC (8) /CS /G ID abc EI Q", "", " Q"},
        // Filters.
        {" /F /AHx ID 4142> EI Q", "", " Q"},
        {" /Filter [/ASCIIHexDecode] ID 41 42\nEI Q", "", " Q"},
        {" /F /A85 ID 87cURD]~> EI Q", "", " Q"},
        {" /F /RL ID \x02xyz\x80 EI Q", "", " Q"},
        {" /F /DCT ID \xFF\xD8\xFF\xD9 EI Q", "", " Q"},
        {" /F /Fl ID x\x9c\x03\x01 EI Q", "", " Q"},
        {" /F /AHx ID 41", "Unexpected end of stream."},
        {" /F /AHx ID 41>x", "EI stream not found."},
        {" /F /DCT ID \xFF\xD8", "Unexpected end of stream."},
        // The settings.
        {" /W 4 /H 2 IX", "inline image without ID"},
        {"", "Unexpected end of stream."},
        {" /W (4", "Stream has ended unexpectedly"},
        {" /W 1 /H 1 /CS /G ID abc", "Unexpected end of stream."},
        {" /F /Fl ID xEIx", "Unexpected end of stream."},
        {" ID EI", "", ""},
    };
    for (const auto& c : cases) {
        ByteCursor cursor{c.content};
        const auto result = read_inline_image(cursor);
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value())
                << printable(c.content) << ": " << result.error().message;
            EXPECT_EQ(c.content.substr(cursor.pos), c.rest) << printable(c.content);
        } else {
            ASSERT_FALSE(result.has_value()) << printable(c.content);
            EXPECT_EQ(result.error().message, c.error) << printable(c.content);
        }
    }
}

TEST(ReadInlineImage, TextAroundImagesSurvives) {
    const TextCase cases[] = {
        {"(A) Tj BI /W 2 /H 2 /CS /G ID (\x05\x01) EI (B) Tj", "AB"},
        {"(A) Tj BI /F /AHx ID 28293E> EI (B) Tj", "AB"},
        {"(A) Tj BI /W 4 /H 1 /F /AHx ID 4 EI (B) Tj", "AB"},
    };
    expect_texts(cases);
    const auto failed = walk("(A) Tj BI");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "Unexpected end of stream.");
}

// --- Pages and forms ---

struct PageRun {
    PdfResult<CappedText> text;
    uint64_t forms_entered = 0;
    uint64_t streams_decoded = 0;
    size_t decode_work = 0;  // input bytes read by filters
};

PageRun run_first_page(const std::string& pdf, WalkLimits limits = {}) {
    auto document = load_pdf_document(pdf);
    if (!document) return {std::unexpected(PdfError{"load failed", PdfErrorKind::Other})};
    const auto ids = document->page_ids();
    if (ids.empty()) return {std::unexpected(PdfError{"no page", PdfErrorKind::Other})};
    const auto page = document->find_object(ids[0])->dictionary();
    FormWalkState walk_state(*document, limits);
    auto text = page_text(*document, *page, std::nullopt, walk_state);
    return {std::move(text), walk_state.forms_entered, walk_state.streams_decoded,
            walk_state.decode_work.spent};
}

std::string page_text_of(const std::string& pdf) {
    const auto run = run_first_page(pdf);
    if (!run.text) return "error: " + run.text.error().message;
    return utf8(run.text->kept);
}

// One page with `content`, resources holding the XObject dictionary `xobjects` (a dictionary
// text); forms are added by the caller through `build`.
struct FormPdf {
    PdfObjects pdf;
    int pages = pdf.reserve();
    int page = pdf.reserve();

    std::string finish(std::string_view content, std::string_view resources) {
        const int stream = pdf.add_stream("", content);
        pdf.set(page, "<< /Type /Page /Parent " + ref(pages) + " /Contents " + ref(stream) +
                          " /Resources " + std::string(resources) + " >>");
        pdf.set(pages, "<< /Type /Pages /Kids [" + ref(page) + "] /Count 1 >>");
        return pdf.build(pdf.add("<< /Type /Catalog /Pages " + ref(pages) + " >>"));
    }
    int form(std::string_view content, std::string_view resources = "<< /ProcSet [/PDF] >>") {
        return pdf.add_stream(
            "/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources " + std::string(resources),
            content);
    }
};

TEST(PageText, Forms) {
    {  // A form that draws itself is walked once.
        FormPdf f;
        const int x = f.pdf.reserve();
        f.pdf.set(x, PdfObjects::stream_body(
                         "/Subtype /Form /Resources << /XObject << /X " + ref(x) + " >> >>",
                         "(A) Tj /X Do"));
        EXPECT_EQ(page_text_of(f.finish("/X Do", "<< /XObject << /X " + ref(x) + " >> >>")), "A\n");
    }
    {  // Images end the line and add nothing; so does an unknown name; text goes on.
        FormPdf f;
        const int image = f.pdf.add_stream("/Subtype /Image /Width 1 /Height 1", "x");
        const int no_subtype = f.pdf.add_stream("", "x");
        EXPECT_EQ(page_text_of(f.finish(
                      "(A) Tj /Im Do (B) Tj /Nope Do (C) Tj /Bad Do (D) Tj",
                      "<< /XObject << /Im " + ref(image) + " /Bad " + ref(no_subtype) + " >> >>")),
                  "A\nB\nC\nD");
    }
    {  // A form without resources of its own uses those of the content that draws it: the
       // page's font (whose /Differences show A as B) and, for a form it draws, its XObjects.
        FormPdf f;
        const int font = f.pdf.add(
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Differences [65 "
            "/B] >> >>");
        const int inner = f.pdf.add_stream("/Subtype /Form", "/F1 10 Tf (A) Tj");
        const int x = f.pdf.add_stream("/Subtype /Form", "/F1 10 Tf (A) Tj /Y Do");
        const std::string resources = "<< /Font << /F1 " + ref(font) + " >> /XObject << /X " +
                                      ref(x) + " /Y " + ref(inner) + " >> >>";
        EXPECT_EQ(page_text_of(f.finish("(C) Tj /X Do", resources)), "C\nB\nB");
        // Resources of its own, even empty ones, are the form's.
        FormPdf g;
        const int empty = g.pdf.add_stream("/Subtype /Form /Resources << >>", "(A) Tj");
        const int unknown =
            g.pdf.add_stream("/Subtype /Form /Resources << /ProcSet [/PDF] >>", "/F1 10 Tf (A) Tj");
        const int gfont = g.pdf.add(
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Differences [65 "
            "/B] >> >>");
        EXPECT_EQ(page_text_of(g.finish("(C) Tj /E Do /U Do",
                                        "<< /Font << /F1 " + ref(gfont) + " >> /XObject << /E " +
                                            ref(empty) + " /U " + ref(unknown) + " >> >>")),
                  "C\n\uFFFD");
    }
    {  // Each form has its own text state: the page's font size does not reach it.
        FormPdf f;
        const int x = f.form("(Hello) Tj 40 0 Td (World) Tj");
        EXPECT_EQ(
            page_text_of(f.finish("/F9 1 Tf /X Do", "<< /XObject << /X " + ref(x) + " >> >>")),
            "Hello World");
    }
}

TEST(PageText, FormLimits) {
    {  // Drawn 6,000 times: the first 5,000 are walked.
        FormPdf f;
        const int x = f.form("(A) Tj");
        std::string content;
        for (int i = 0; i < 6000; ++i) content += "/X Do\n";
        const auto run =
            run_first_page(f.finish(content, "<< /XObject << /X " + ref(x) + " >> >>"));
        ASSERT_TRUE(run.text.has_value()) << run.text.error().message;
        EXPECT_EQ(std::ranges::count(run.text->kept, U'A'), 5000);
        EXPECT_EQ(run.forms_entered, MAX_FORMS_PER_PAGE);
    }
    {  // Nested 101 deep: the innermost Do fails, the 100 outer forms keep their text.
        FormPdf f;
        std::vector<int> forms(102);
        for (int i = 1; i <= 101; ++i) forms[static_cast<size_t>(i)] = f.pdf.reserve();
        for (int i = 1; i <= 101; ++i) {
            const std::string next = i < 101 ? ref(forms[static_cast<size_t>(i) + 1]) : "null";
            f.pdf.set(forms[static_cast<size_t>(i)],
                      PdfObjects::stream_body(
                          "/Subtype /Form /Resources << /XObject << /N " + next + " >> >>",
                          "(x) Tj /N Do"));
        }
        const std::string text =
            page_text_of(f.finish("/N Do", "<< /XObject << /N " + ref(forms[1]) + " >> >>"));
        std::string expected;
        for (int i = 0; i < 100; ++i) expected += "x\n";
        EXPECT_EQ(text, expected);
    }
}

TEST(PageText, DecodedContentBudget) {
    // A form whose content fails at once but decodes to 2 MB: drawn 100 times it passes the
    // page's budget, and the page fails although each form's own failure is dropped.
    FormPdf f;
    const int x = f.pdf.add_flate_stream("/Subtype /Form /Resources << /ProcSet [/PDF] >>",
                                         ")" + std::string(2'000'000, ' '));
    std::string content = "(A) Tj ";
    for (int i = 0; i < 100; ++i) content += "/X Do ";
    const auto run = run_first_page(f.finish(content, "<< /XObject << /X " + ref(x) + " >> >>"));
    ASSERT_FALSE(run.text.has_value());
    EXPECT_EQ(run.text.error().kind, PdfErrorKind::Limit);
    EXPECT_LT(run.forms_entered, 100u);
    // Drawn ten times it stays within the budget: the forms' own failures are dropped.
    FormPdf g;
    const int y = g.pdf.add_flate_stream("/Subtype /Form /Resources << /ProcSet [/PDF] >>",
                                         ")" + std::string(2'000'000, ' '));
    std::string fewer = "(A) Tj ";
    for (int i = 0; i < 10; ++i) fewer += "/X Do ";
    EXPECT_EQ(page_text_of(g.finish(fewer, "<< /XObject << /X " + ref(y) + " >> >>")), "A\n");
}

TEST(PageText, StreamNamedManyTimesDecodesOnce) {
    {  // One stream named by every element of /Contents.
        PdfObjects pdf;
        const int pages = pdf.reserve();
        const std::string part = ref(pdf.add_flate_stream("", "(a) Tj"));
        std::string array = "[";
        for (int i = 0; i < 1000; ++i) array += part + " ";
        const int page = pdf.add("<< /Type /Page /Parent " + ref(pages) + " /Contents " + array +
                                 "] /Resources << /ProcSet [/PDF] >> >>");
        pdf.set(pages, "<< /Type /Pages /Kids [" + ref(page) + "] /Count 1 >>");
        const auto run =
            run_first_page(pdf.build(pdf.add("<< /Type /Catalog /Pages " + ref(pages) + " >>")));
        ASSERT_TRUE(run.text.has_value()) << run.text.error().message;
        EXPECT_EQ(utf8(run.text->kept), std::string(1000, 'a'));
        EXPECT_EQ(run.streams_decoded, 1u);
    }
    {  // One form drawn 5,000 times: the page's content and the form, each decoded once.
        FormPdf f;
        const int x =
            f.pdf.add_flate_stream("/Subtype /Form /Resources << /ProcSet [/PDF] >>", "(A) Tj");
        std::string content;
        for (int i = 0; i < 5000; ++i) content += "/X Do\n";
        const auto run =
            run_first_page(f.finish(content, "<< /XObject << /X " + ref(x) + " >> >>"));
        ASSERT_TRUE(run.text.has_value()) << run.text.error().message;
        EXPECT_EQ(std::ranges::count(run.text->kept, U'A'), 5000);
        EXPECT_EQ(run.streams_decoded, 2u);
    }
}

TEST(PageText, DecodingWorkBudget) {
    // A form of 100 KB of empty stored blocks that inflates to one blank, drawn 100 times.
    const std::string blocks = testing::empty_stored_blocks(20'000);
    const auto pdf = [&] {
        FormPdf f;
        const int x = f.pdf.add_stream(
            "/Subtype /Form /Filter /FlateDecode /Resources << /ProcSet [/PDF] >>", blocks);
        std::string content = "(A) Tj ";
        for (int i = 0; i < 100; ++i) content += "/X Do ";
        return f.finish(content, "<< /XObject << /X " + ref(x) + " >> >>");
    }();
    // Kept, it is read once.
    const auto kept = run_first_page(pdf);
    ASSERT_TRUE(kept.text.has_value()) << kept.text.error().message;
    EXPECT_EQ(utf8(kept.text->kept), "A\n");
    EXPECT_EQ(kept.decode_work, blocks.size());
    // Not kept, it is read at every Do until the page's work passes its bound, which ends the
    // page: nine reads fit in ten times its size, the tenth does not.
    const auto refused =
        run_first_page(pdf, WalkLimits{.decode_work = 10 * blocks.size() - 1, .kept_content = 0});
    ASSERT_FALSE(refused.text.has_value());
    EXPECT_EQ(refused.text.error().message, kWorkExhausted);
    EXPECT_EQ(refused.text.error().kind, PdfErrorKind::Limit);
    EXPECT_EQ(refused.forms_entered, 10u);
    EXPECT_EQ(refused.decode_work, 9 * blocks.size());
}

TEST(PageText, ResourcesAndContents) {
    {  // No resources anywhere, or empty ones: no text, whatever the content shows.
        EXPECT_EQ(page_text_of(testing::pages_pdf({"(A) Tj"}, "")), "");
        EXPECT_EQ(page_text_of(testing::pages_pdf({"(A) Tj"}, "<< >>")), "");
        EXPECT_EQ(page_text_of(testing::pages_pdf({"(A) Tj"})), "A");
    }
    {  // Resources inherited from the page tree; a Parent cycle fails.
        PdfObjects pdf;
        const int pages = pdf.reserve();
        const int content = pdf.add_stream("", "(A) Tj");
        const int page =
            pdf.add("<< /Type /Page /Parent " + ref(pages) + " /Contents " + ref(content) + " >>");
        pdf.set(pages, "<< /Type /Pages /Kids [" + ref(page) +
                           "] /Count 1 /Resources << /ProcSet [/PDF] >> >>");
        EXPECT_EQ(
            page_text_of(pdf.build(pdf.add("<< /Type /Catalog /Pages " + ref(pages) + " >>"))),
            "A");
    }
    {
        PdfObjects pdf;
        const int pages = pdf.reserve();
        const int content = pdf.add_stream("", "(A) Tj");
        const int page = pdf.reserve();
        pdf.set(page, "<< /Type /Page /Parent " + ref(page) + " /Contents " + ref(content) + " >>");
        pdf.set(pages, "<< /Type /Pages /Kids [" + ref(page) + "] /Count 1 >>");
        EXPECT_EQ(
            page_text_of(pdf.build(pdf.add("<< /Type /Catalog /Pages " + ref(pages) + " >>"))),
            "error: Detected cycle in /Parent hierarchy");
    }
    {  // Contents arrays: parts joined with a line feed unless one ends the part already.
        const auto contents_pdf = [](const std::vector<std::string>& parts,
                                     std::string_view extra) {
            PdfObjects pdf;
            const int pages = pdf.reserve();
            std::string array = "[";
            for (const auto& part : parts) array += ref(pdf.add_stream("", part)) + " ";
            array += std::string(extra) + "]";
            const int page = pdf.add("<< /Type /Page /Parent " + ref(pages) + " /Contents " +
                                     array + " /Resources << /ProcSet [/PDF] >> >>");
            pdf.set(pages, "<< /Type /Pages /Kids [" + ref(page) + "] /Count 1 >>");
            return pdf.build(pdf.add("<< /Type /Catalog /Pages " + ref(pages) + " >>"));
        };
        EXPECT_EQ(page_text_of(contents_pdf({"BT (a) Tj", "(b) Tj ET"}, "")), "ab");
        EXPECT_EQ(page_text_of(contents_pdf({"(a", "b) Tj"}, "")), "a\nb");
        EXPECT_EQ(page_text_of(contents_pdf({"(a\n", "b) Tj"}, "")), "a\nb");
        EXPECT_EQ(page_text_of(contents_pdf({"(a", "b) Tj"}, "99 0 R null")), "a\nb");
        std::string nulls;
        for (int i = 0; i < 9998; ++i) nulls += "null ";
        EXPECT_EQ(page_text_of(contents_pdf({"(a)", "Tj"}, nulls)), "a");
        EXPECT_EQ(page_text_of(contents_pdf({"(a)", "Tj"}, nulls + "null")),
                  "error: Array-based stream has too many elements");
    }
    {  // Font resources that are not a dictionary.
        EXPECT_EQ(page_text_of(testing::pages_pdf({"(A) Tj"}, "<< /Font 5 >>")),
                  "error: font resources are not iterable");
        EXPECT_EQ(page_text_of(testing::pages_pdf({"(A) Tj"}, "<< /Font [1] >>")), "A");
    }
}

}  // namespace
}  // namespace tessivo::cv::pdf
