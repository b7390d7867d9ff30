/*
 * Tests the PDF encoding layer: the named base encoding tables, the lookup from glyph names to
 * text, and the /Differences arrays that overwrite a table's entries. encoding_table_by_name
 * returns a table of per-code strings that each caller may change, and apply_differences edits
 * such a table in place from an array loaded through PdfFixture, returning the set of codes it
 * named. read_differences yields the named codes and their texts without a table and draws down a
 * budget the caller passes in. glyph_to_text looks only at the sorted built-in table, while
 * glyph_name_text also applies the uni, u, suffix and underscore rules.
 */
#include "cv/pdf/encodings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cv/pdf/font_tables.hpp"
#include "font_fixture.hpp"

namespace tessivo::cv::pdf {
namespace {

// One expected cell: the table named by encoding must hold exactly the single character expected
// at code.
struct RowCase {
    const char* encoding;
    unsigned code;
    char32_t expected;
};

// Rows are picked where tables disagree: 0x80 stays U+0080 in StandardEncoding and Symbol but is
// the euro sign in WinAnsiEncoding, and several PDFDocEncoding codes such as 0x16 and 0x7F hold
// U+0000.
TEST(EncodingTables, TellingRows) {
    const RowCase cases[] = {
        {"StandardEncoding", 0x27, 0x2019}, {"StandardEncoding", 0x60, 0x2018},
        {"StandardEncoding", 0xA4, 0x2044}, {"StandardEncoding", 0xA9, 0x0027},
        {"StandardEncoding", 0xAE, 0xFB01}, {"StandardEncoding", 0xC1, 0x0060},
        {"StandardEncoding", 0x41, 0x0041}, {"StandardEncoding", 0x80, 0x0080},
        {"StandardEncoding", 0xD1, 0x00D1}, {"StandardEncoding", 0xE1, 0x00C6},
        {"WinAnsiEncoding", 0x80, 0x20AC},  {"WinAnsiEncoding", 0x81, 0x0081},
        {"WinAnsiEncoding", 0x9D, 0x009D},  {"WinAnsiEncoding", 0xA0, 0x00A0},
        {"WinAnsiEncoding", 0xAD, 0x00AD},  {"WinAnsiEncoding", 0x01, 0x0001},
        {"MacRomanEncoding", 0xAD, 0x2260}, {"MacRomanEncoding", 0xB0, 0x221E},
        {"MacRomanEncoding", 0xBD, 0x03A9}, {"MacRomanEncoding", 0xDB, 0x20AC},
        {"MacRomanEncoding", 0xF0, 0xF8FF}, {"MacRomanEncoding", 0x80, 0x00C4},
        {"PDFDocEncoding", 0x16, 0x0000},   {"PDFDocEncoding", 0x17, 0x0017},
        {"PDFDocEncoding", 0x18, 0x02D8},   {"PDFDocEncoding", 0x1F, 0x02DC},
        {"PDFDocEncoding", 0x80, 0x2022},   {"PDFDocEncoding", 0x9E, 0x017E},
        {"PDFDocEncoding", 0x9F, 0x0000},   {"PDFDocEncoding", 0xA0, 0x20AC},
        {"PDFDocEncoding", 0xAD, 0x0000},   {"PDFDocEncoding", 0x7F, 0x0000},
        {"PDFDocEncoding", 0xE9, 0x00E9},   {"Symbol", 0x20, 0x00A0},
        {"Symbol", 0x41, 0x0391},           {"Symbol", 0x61, 0x03B1},
        {"Symbol", 0xA0, 0x20AC},           {"Symbol", 0xBD, 0xF8E6},
        {"Symbol", 0xE2, 0xF8E8},           {"Symbol", 0xFE, 0xF8FE},
        {"Symbol", 0x80, 0x0080},           {"Symbol", 0xF0, 0x00F0},
        {"ZapfDingbats", 0x20, 0x00A0},     {"ZapfDingbats", 0x21, 0x2701},
        {"ZapfDingbats", 0x80, 0xF8D7},     {"ZapfDingbats", 0x8D, 0xF8E4},
        {"ZapfDingbats", 0x8E, 0x008E},     {"ZapfDingbats", 0xF0, 0x00F0},
    };
    for (const RowCase& c : cases) {
        const auto table = encoding_table_by_name(c.encoding);
        ASSERT_TRUE(table) << c.encoding;
        // Each cell is compared as a one-character string, so a U+0000 row means a string holding
        // one NUL character.
        EXPECT_EQ(table->entries[c.code], std::u32string(1, c.expected))
            << c.encoding << " " << std::hex << c.code;
    }
}

// Names must match exactly: a short form, lower case, a leading slash, the empty name and
// MacExpertEncoding all give nothing.
TEST(EncodingTables, OnlyTheSixExactNames) {
    for (const char* name : {"WinAnsi", "winansiencoding", "MacExpertEncoding", "", "/Symbol"}) {
        EXPECT_FALSE(encoding_table_by_name(name)) << name;
    }
    // Every call builds its own table: one font's changes never reach another's.
    auto first = encoding_table_by_name("WinAnsiEncoding");
    // A multi-character value is written into one copy's code 65; a second lookup must still read
    // "A", so no table is shared between calls.
    first->entries[65] = U"changed";
    EXPECT_EQ(encoding_table_by_name("WinAnsiEncoding")->entries[65], U"A");
}

// A nullopt text means the name must yield no result at all.
struct GlyphCase {
    const char* name;
    std::optional<std::u32string> text;
};

// Only names listed in the table resolve here: aliases share values (increment and Delta, Ohm and
// Omega), suffixed names such as ain.fina are listed in full, and FFIsmall or dalethatafpatah map
// to several characters, while uni0041, f_i and g12 give nothing because no derivation rule
// applies.
TEST(GlyphNames, Lookup) {
    const GlyphCase cases[] = {
        {".notdef", U"\u25A1"},
        {"space", U" "},
        {"nbspace", U"\u00A0"},
        {"nonbreakingspace", U"\u00A0"},
        {"sfthyphen", U"\u00AD"},
        {"minus", U"\u2212"},
        {"quotesingle", U"'"},
        {"quoteright", U"\u2019"},
        {"Euro", U"\u20AC"},
        {"Delta", U"\u2206"},
        {"increment", U"\u2206"},
        {"Omega", U"\u2126"},
        {"Ohm", U"\u2126"},
        {"mu", U"\u00B5"},
        {"afii10017", U"\u0410"},
        {"ideographiczero", U"\u3007"},
        {"Aacutesmall", U"\uF7E1"},
        {"Abold", U"\U0001D400"},
        {"ain.fina", U"\uFECA"},
        {"ain.init_jeem.fina", U"\uFC29"},
        {"f_f", U"\uFB00"},
        {"ffi", U"\uFB03"},
        {"fi", U"\uFB01"},
        {"FFIsmall", U"ffi"},
        {"dalethatafpatah", U"\u05D3\u05B2"},
        {"a1", U"\u2701"},
        {"f_i", std::nullopt},
        {"uni0041", std::nullopt},
        {"g12", std::nullopt},
        {"Space", std::nullopt},
        {"", std::nullopt},
    };
    for (const GlyphCase& c : cases) {
        const auto text = glyph_to_text(c.name);
        ASSERT_EQ(text.has_value(), c.text.has_value()) << c.name;
        if (text) {
            // The result is turned into std::u32string so the comparison is of contents.
            EXPECT_EQ(std::u32string(*text), *c.text) << c.name;
        }
    }
}

// Strict less-than between each neighbouring pair rejects both disorder and a repeated name.
TEST(GlyphNames, TableIsSortedByBytesWithoutRepeats) {
    const auto rows = tables::GLYPH_NAMES;
    for (size_t i = 1; i < rows.size(); ++i) {
        ASSERT_LT(rows[i - 1].name, rows[i].name) << rows[i].name;
    }
}

// Only the codes listed in expected are checked; other entries may hold anything.
struct DifferencesCase {
    const char* array;
    std::vector<std::pair<unsigned, std::u32string>> expected;  // entries checked
};

// A number sets the next code and each name fills it then advances: [65 /B /C] writes 65 and 66
// while 64 "@" and 67 "C" keep StandardEncoding values. Negative positions count back, so -1 is
// 255, and /B after 255 goes nowhere, leaving code 0 as NUL. Unknown names give U+FFFD, f_i
// expands to "fi", and numbers or strings after a position are stored as their text: 2.5 as "2.5",
// .00001 as "1e-05", (x) as "x".
TEST(Differences, AppliedToStandardEncoding) {
    const DifferencesCase cases[] = {
        {"[65 /B /C]", {{64, U"@"}, {65, U"B"}, {66, U"C"}, {67, U"C"}}},
        {"[255 /A /B]", {{255, U"A"}, {0, std::u32string(1, 0)}}},
        {"[-1 /A]", {{255, U"A"}}},
        {"[32 /foo]", {{32, U"\uFFFD"}}},
        {"[10 /f_i]", {{10, U"fi"}}},
        {"[10 /fi]", {{10, U"\uFB01"}}},
        {"[97 2.5 /b]", {{97, U"2.5"}, {98, U"b"}}},
        {"[97 100.0 .00001 -.5 12345678901234567.0]",
         {{97, U"100.0"}, {98, U"1e-05"}, {99, U"-0.5"}, {100, U"1.2345678901234568e+16"}}},
        {"[/A /B 200 /C]", {{0, U"A"}, {1, U"B"}, {200, U"C"}}},
        {"[65 (x) /B]", {{65, U"x"}, {66, U"B"}}},
        {"[65 /uni0041]", {{65, U"A"}}},
        {"[65 /97 /a97]", {{65, U"\uFFFD"}, {66, U"\u275B"}}},
    };
    for (const DifferencesCase& c : cases) {
        testing::PdfFixture pdf;
        const int array = pdf.add(c.array);
        const Document& doc = pdf.load();
        auto table = encoding_table_by_name("StandardEncoding");
        // The table is edited in place; the returned value only has to signal success.
        ASSERT_TRUE(apply_differences(doc, pdf.object(array), *table)) << c.array;
        for (const auto& [code, text] : c.expected) {
            EXPECT_EQ(table->entries[code], text) << c.array << " at " << code;
        }
    }
}

// A name found in the table keeps its table value; otherwise uni takes groups of four hex digits
// ("uni00410042" is "AB"), u takes one code point, and a surrogate or anything above U+10FFFF
// fails. A dot suffix is dropped and underscores join parts.
TEST(GlyphNames, NamesOutsideTheTableReadByTheGlyphListRules) {
    const GlyphCase cases[] = {
        {"fi", U"\uFB01"},        // in the table: kept
        {"ain.fina", U"\uFECA"},  // in the table with its suffix: kept
        {"uni0041", U"A"},
        {"uni00e9", U"\u00E9"},
        {"uni00410042", U"AB"},
        {"uniD800", std::nullopt},  // a surrogate spells nothing
        {"u1F600", U"\U0001F600"},
        {"u0041", U"A"},
        {"u110000", std::nullopt},
        {"a.sc", U"a"},
        {"f_f_i", U"ffi"},
        {"f_i.liga", U"fi"},
        {"T_h", U"Th"},
        {"g12", std::nullopt},
        {"97", std::nullopt},
        {".null", std::nullopt},
        {"", std::nullopt},
    };
    for (const GlyphCase& c : cases) {
        const auto text = glyph_name_text(c.name);
        ASSERT_EQ(text.has_value(), c.text.has_value()) << c.name;
        if (text) {
            EXPECT_EQ(*text, *c.text) << c.name;
        }
    }
}

// With the flag set, a bare number from 32 to 255 and the forms a98, c99 and C128 read as WinAnsi
// codes, so C128 gives the euro sign; b97, 31 and 256 only give U+FFFD.
TEST(Differences, NumberedType3GlyphsAreWinAnsiCharacters) {
    struct Case {
        const char* array;
        bool numbered;
        std::vector<std::pair<unsigned, std::u32string>> expected;
    };
    const Case cases[] = {
        {"[65 /97 /a98 /c99 /C128]", true, {{65, U"a"}, {66, U"b"}, {67, U"c"}, {68, U"\u20AC"}}},
        // Out of 32-255, or another form: no character of its own.
        {"[65 /31 /256 /b97 /a]", true, {{65, U"\uFFFD"}, {66, U"\uFFFD"}, {67, U"\uFFFD"}}},
        {"[65 /a]", true, {{65, U"a"}}},
        // Outside a Type 3 font without ToUnicode the names keep their own meaning.
        {"[65 /97 /a98]", false, {{65, U"\uFFFD"}, {66, U"\u275C"}}},
    };
    for (const Case& c : cases) {
        testing::PdfFixture pdf;
        const int array = pdf.add(c.array);
        const Document& doc = pdf.load();
        auto table = encoding_table_by_name("StandardEncoding");
        const auto named = apply_differences(doc, pdf.object(array), *table, c.numbered);
        ASSERT_TRUE(named) << c.array;
        for (const auto& [code, text] : c.expected) {
            EXPECT_EQ(table->entries[code], text) << c.array << " at " << code;
            // Every code the array wrote counts as named, even one that received U+FFFD.
            EXPECT_TRUE(named->test(code)) << c.array << " at " << code;
        }
        // Code 64 is never written by these arrays, so it must stay out of the named set.
        EXPECT_FALSE(named->test(64)) << c.array;
    }
}

// A reference is followed to its array; the plain number 12 changes no entry yet still succeeds.
TEST(Differences, ReferenceIsFollowedAndOtherValuesAreEmpty) {
    testing::PdfFixture pdf;
    const int array = pdf.add("[65 /B]");
    const int holder = pdf.add("[" + testing::PdfFixture::ref(array) + " 12]");
    const Document& doc = pdf.load();
    auto table = encoding_table_by_name("StandardEncoding");
    ASSERT_TRUE(apply_differences(doc, pdf.object(holder).array_item(0), *table));
    EXPECT_EQ(table->entries[65], U"B");
    auto other = encoding_table_by_name("StandardEncoding");
    ASSERT_TRUE(apply_differences(doc, pdf.object(holder).array_item(1), *other));
    EXPECT_EQ(other->entries, encoding_table_by_name("StandardEncoding")->entries);
}

// -300 lies beyond the -256 reach of backward positions, so the call fails with an error of kind
// Other.
TEST(Differences, PositionBelowMinus256Fails) {
    testing::PdfFixture pdf;
    const int array = pdf.add("[-300 /A]");
    const Document& doc = pdf.load();
    auto table = encoding_table_by_name("StandardEncoding");
    const auto r = apply_differences(doc, pdf.object(array), *table);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "list assignment index out of range");
    EXPECT_EQ(r.error().kind, PdfErrorKind::Other);
}

// The array's element count is charged before any element is read: a budget of 5 ends at 0 and 6
// ends at 1, while 4 fails with a Limit error and is left at 0.
TEST(Differences, ElementsAreTakenFromTheBudgetBeforeTheyAreRead) {
    testing::PdfFixture pdf;
    const int array = pdf.add("[65 /B /C 300 /D]");  // five elements
    const Document& doc = pdf.load();
    struct Case {
        size_t budget;
        bool read;
        size_t left;
    };
    for (const Case c : {Case{5, true, 0}, Case{6, true, 1}, Case{4, false, 0}}) {
        size_t budget = c.budget;
        const auto effect = read_differences(doc, pdf.object(array), false, &budget);
        EXPECT_EQ(effect.has_value(), c.read) << c.budget;
        EXPECT_EQ(budget, c.left) << c.budget;
        if (effect) {
            // /D at position 300 lies outside 0-255, so only codes 65 and 66 are named.
            EXPECT_EQ(effect->named.count(), 2u);
            EXPECT_EQ(effect->texts[66], U"C");
        } else {
            EXPECT_EQ(effect.error().message, "Too many /Differences entries");
            EXPECT_EQ(effect.error().kind, PdfErrorKind::Limit);
        }
    }
}

}  // namespace
}  // namespace tessivo::cv::pdf
