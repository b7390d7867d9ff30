/*
 * Tests how font dictionaries become CharMaps and how PageFonts and DocumentFonts cache those maps
 * and bound them per page and per document. Most tests build a small one-page PDF with PdfFixture,
 * where font objects are numbered from 4. They then either call font_char_map on one object or ask
 * a PageFonts for its map. The helpers below pull table entries, codec names and widths out of a
 * CharMap, so the cases can stay as data tables. The expectations cover the choice of encoding,
 * the space key, the widths, exact error messages with their PdfErrorKind, and the byte and entry
 * limits.
 */
#include "cv/pdf/font.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "compress.hpp"
#include "cv/pdf/document.hpp"
#include "cv/pdf/encodings.hpp"
#include "cv/pdf/extract.hpp"
#include "cv/pdf/pdf.hpp"
#include "font_fixture.hpp"
#include "pdf_builder.hpp"

namespace tessivo::cv::pdf {
namespace {

using testing::PdfFixture;

// The font is the first object given (object 4); the others follow as 5, 6, ...
PdfResult<std::optional<CharMap>> read_font(const std::vector<std::string>& objects) {
    // Bodies are numbered 4, 5, 6… in the order given, so a "5 0 R" inside the first body names
    // the second string of the vector.
    PdfFixture pdf;
    for (const std::string& body : objects) pdf.add(body);
    const Document& doc = pdf.load();
    // The font object itself is passed, not a reference to it; a missing object 4 becomes a
    // default Object.
    return font_char_map(doc, pdf.object(4));
}

// Turns the two ways of failing into exceptions so a case stops loudly: an error result (the font
// could not be read) and an empty optional (the font was read but is unusable).
CharMap usable_font(const std::vector<std::string>& objects) {
    auto read = read_font(objects);
    if (!read) throw std::runtime_error("font fails: " + read.error().message);
    if (!*read) throw std::runtime_error("font is unusable");
    return std::move(**read);
}

// For a codec encoding this returns the marker "(codec)", which no expected table entry matches.
// The code indexes the table directly, so callers keep it inside the table; the cases here use
// codes up to 0xDB.
std::u32string entry(const CharMap& map, unsigned code) {
    const FontEncoding::Table* table = map.encoding.table();
    return table ? table->entries[code] : U"(codec)";
}

// The counterpart of entry: it returns "(table)" for a table encoding, so a case that expects a
// codec fails visibly.
std::u32string codec(const CharMap& map) {
    const FontEncoding::Codec* c = map.encoding.codec();
    return c ? c->name : U"(table)";
}

// -1 marks a code with no stored width, which keeps it apart from a stored width of 0.
double width(const CharMap& map, char32_t code) {
    return map.widths.find(code).value_or(-1.0);
}

// A minimal Type0 font with an empty descendant list, so only the /Encoding and /ToUnicode that a
// test appends decide the result.
const std::string kType0 = "/Type /Font /Subtype /Type0 /DescendantFonts []";

struct EncodingCase {
    const char* font;
    unsigned code;
    std::u32string expected;  // the table entry, or the codec name for a codec encoding
};

TEST(FontCharMap, EncodingChoice) {
    // The base font Symbol gives Greek Alpha at 0x41, whether /BaseFont is a name or a string.
    // Helvetica, or no base font, gives a right quote at 0x27. /Differences replaces only the
    // codes it names, so WinAnsi's 0x80 keeps its Euro next to 65 /B. An /Encoding that is a bare
    // integer or an array falls back; in the array case 0x80 decodes to itself.
    const EncodingCase cases[] = {
        {"<< /Subtype /Type1 /BaseFont /Symbol >>", 0x41, U"\u0391"},
        {"<< /Subtype /Type1 /BaseFont (Symbol) >>", 0x41, U"\u0391"},
        {"<< /Subtype /Type1 /BaseFont /Helvetica >>", 0x27, U"\u2019"},
        {"<< /Subtype /Type1 >>", 0x27, U"\u2019"},
        {"<< /Subtype /Type1 /Encoding /WinAnsiEncoding >>", 0x80, U"\u20AC"},
        {"<< /Subtype /Type1 /Encoding (MacRomanEncoding) >>", 0xDB, U"\u20AC"},
        {"<< /Subtype /Type1 /Encoding << /BaseEncoding /MacExpertEncoding >> >>", 0x27, U"\u2019"},
        {"<< /Subtype /Type1 /Encoding << /BaseEncoding /WinAnsiEncoding "
         "/Differences [65 /B] >> >>",
         0x41, U"B"},
        {"<< /Subtype /Type1 /Encoding << /BaseEncoding /WinAnsiEncoding "
         "/Differences [65 /B] >> >>",
         0x80, U"\u20AC"},
        {"<< /Subtype /Type1 /Encoding << /Differences [65 /B] >> >>", 0x27, U"\u2019"},
        {"<< /Subtype /Type1 /Encoding 5 >>", 0x27, U"\u2019"},
        {"<< /Subtype /Type1 /Encoding [/WinAnsiEncoding] >>", 0x80, U"\u0080"},
    };
    // Each case builds its own document; streaming c.font names the failing case.
    for (const EncodingCase& c : cases) {
        const CharMap map = usable_font({c.font});
        EXPECT_EQ(entry(map, c.code), c.expected) << c.font;
    }
}

// For Type0 fonts the /Encoding name selects a codec by name. Unknown names are kept as they are
// with their slash. A string is turned into a name without matching it against known names, so
// "(identity-h)" yields "/identity-h" and not utf-16-be.
TEST(FontCharMap, CodecEncodings) {
    const std::pair<const char*, std::u32string> cases[] = {
        {"/Identity-H", U"utf-16-be"},
        {"/Identity-V", U"utf-16-be"},
        {"/UniKS-UCS2-H", U"utf-16-be"},
        {"/GBK-EUC-H", U"gbk"},
        {"/GBpc-EUC-V", U"gb2312"},
        {"/UniGB-UTF16-H", U"gb18030"},
        {"/ETen-B5-H", U"cp950"},
        {"/90ms-RKSJ-H", U"cp932"},
        {"/Foo", U"/Foo"},
        {"(identity-h)", U"/identity-h"},
    };
    for (const auto& [encoding, expected] : cases) {
        const CharMap map = usable_font({"<< " + kType0 + " /Encoding " + encoding + " >>"});
        EXPECT_EQ(codec(map), expected) << encoding;
        // With no ToUnicode map, every codec case keeps a plain blank as its space key.
        EXPECT_EQ(map.space_key, U" ") << encoding;
    }
}

// /ToUnicode given as a name rather than a stream still yields a map, whose first two source codes
// are 0 and 1.
TEST(FontCharMap, ToUnicodeNameIsTheIdentityPlaceholder) {
    const CharMap map = usable_font({"<< " + kType0 +
                                     " /Encoding /Identity-H /ToUnicode "
                                     "/Identity-H >>"});
    ASSERT_EQ(map.to_unicode.size(), 2u);
    EXPECT_EQ(map.to_unicode.entries()[0].first, std::u32string(1, 0));
    EXPECT_EQ(map.to_unicode.entries()[1].first, std::u32string(1, 1));
}

TEST(FontCharMap, ToUnicodeCodesOverrideDifferences) {
    // /Differences names 0x41 B, the ToUnicode map knows 0x41: the code is decoded as itself
    // and the map turns it into X. 0x42 keeps what /Differences gave it.
    const CharMap map = usable_font({
        "<< /Subtype /TrueType /Encoding << /Differences [65 /B /C] >> /ToUnicode 5 0 R >>",
        PdfFixture::stream("", "beginbfchar\n<41> <0058>\nendbfchar"),
    });
    // 0x41 is covered by the ToUnicode map, so the /Differences name B is dropped and the code
    // decodes to itself.
    EXPECT_EQ(entry(map, 0x41), U"A");
    // /Differences [65 /B /C] assigns consecutive codes: 65 gets B and 66 gets C.
    EXPECT_EQ(entry(map, 0x42), U"C");
    // The map is looked up by the decoded text "A", which here is the same as the raw code 0x41.
    ASSERT_NE(map.to_unicode.find(U'A'), nullptr);
    EXPECT_EQ(*map.to_unicode.find(U'A'), U"X");
}

TEST(FontCharMap, SpaceKeyFromTheTableThenFromTheMap) {
    // With a codec the space is the ToUnicode source code whose value is a blank.
    CharMap map = usable_font({
        "<< " + kType0 + " /Encoding /Identity-H /ToUnicode 5 0 R >>",
        PdfFixture::stream("", "beginbfchar\n<0003> <0020>\n<0004> <0020>\nendbfchar"),
    });
    // Codes 3 and 4 both map to U+0020; the first one, 3, becomes the space key.
    EXPECT_EQ(map.space_key, std::u32string(1, 3));
    // /Differences moving the blank to code 1 makes code 1 the space.
    map = usable_font({"<< /Subtype /Type1 /Encoding << /Differences [1 /space 32 /A] >> >>"});
    EXPECT_EQ(map.space_key, std::u32string(1, 1));
}

TEST(FontCharMap, SpaceCodeIsTheFirstCodeThatShowsABlank) {
    // Wraps bfchar lines in a stream with no extra dictionary entries; the fonts name it as object
    // 5.
    const auto cmap = [](const std::string& entries) {
        return PdfFixture::stream("", "beginbfchar\n" + entries + "\nendbfchar");
    };
    struct Case {
        const char* what;
        std::vector<std::string> objects;
        std::u32string space_key;  // empty: the font has no space code
    };
    // Code 32 counts as the space only while it still decodes to a blank. Once a map or
    // /Differences gives it a letter (0142), a visible space glyph or A, the key becomes the first
    // other code that shows a blank, or stays empty if none does.
    const Case cases[] = {
        {"WinAnsi: code 32", {"<< /Subtype /TrueType /Encoding /WinAnsiEncoding >>"}, U" "},
        {"ToUnicode gives code 32 a letter and code 3 the blank",
         {"<< /Subtype /TrueType /ToUnicode 5 0 R >>", cmap("<03> <0020>\n<20> <0142>")},
         std::u32string(1, 3)},
        {"ToUnicode gives code 32 a letter and no code the blank",
         {"<< /Subtype /TrueType /ToUnicode 5 0 R >>", cmap("<20> <0142>")},
         U""},
        {"T1-encoded font: code 32 is the visible space",
         {"<< /Subtype /Type1 /Encoding << /Differences [32 /visiblespace 33 /exclam] >> >>"},
         U""},
        {"no blank in the table",
         {"<< /Subtype /Type1 /Encoding << /Differences [32 /A] >> >>"},
         U""},
        {"CID font without a map: CID 32 decodes to a blank",
         {"<< " + kType0 + " /Encoding /Identity-H >>"},
         U" "},
        {"CID font whose map gives CID 32 a letter (XeLaTeX, iText)",
         {"<< " + kType0 + " /Encoding /Identity-H /ToUnicode 5 0 R >>",
          cmap("<0020> <0041>\n<0021> <0042>")},
         U""},
        {"CID font whose map has the blank",
         {"<< " + kType0 + " /Encoding /Identity-H /ToUnicode 5 0 R >>",
          cmap("<0020> <0041>\n<0003> <0020>")},
         std::u32string(1, 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(usable_font(c.objects).space_key, c.space_key) << c.what;
    }
}

TEST(PageFonts, FontWithoutSpaceCodeGetsTheFallbackSpaceWidth) {
    // Code 32 of this CID font draws a letter 600 wide; the gap test must not take it for the
    // space.
    PdfFixture pdf;
    // The inline descendant's /W [32 [600]] gives CID 32 a width of 600; the ToUnicode map turns
    // CID 32 into A.
    const int font = pdf.add("<< " + kType0 +
                             " /Encoding /Identity-H /ToUnicode 5 0 R /DescendantFonts [<< /W [32 "
                             "[600]] >>] >>");
    // Becomes object 5, the stream the font's "/ToUnicode 5 0 R" names.
    pdf.add(PdfFixture::stream("", "beginbfchar\n<0020> <0041>\nendbfchar"));
    const Document& doc = pdf.load();
    PageFonts fonts(doc);
    // The outer result reports failure; the inner pointer is null for an unusable font. Both must
    // hold before dereferencing.
    const auto map = fonts.map_for(pdf.object(font));
    ASSERT_TRUE(map && *map);
    // 200 is neither the 600 of code 32 nor half of any default width. With no space code, the
    // width of code 32 is not used for the space.
    EXPECT_EQ((*map)->space_width, 200);
}

// The clear-text part builds a 256-entry encoding vector of .notdef and then names codes 65 and
// 66. The bytes after eexec are arbitrary; only the clear text is needed.
const std::string kType1Program =
    "%!PS-AdobeFont-1.0: Test 001.000\n/FontName /Test def\n/Encoding 256 array\n"
    "0 1 255 {1 index exch /.notdef put} for\ndup 65 /Adieresis put\ndup 66 /uni0416 put\n"
    "readonly def\ncurrentfile eexec\n\x8a\x01garbage";

TEST(FontCharMap, Type1BuiltInEncoding) {
    const CharMap map = usable_font({
        "<< /Subtype /Type1 /BaseFont /Test /FontDescriptor 5 0 R >>",
        "<< /Type /FontDescriptor /FontName /Test /FontFile 6 0 R >>",
        PdfFixture::stream("/Length1 100", kType1Program),
    });
    // Adieresis becomes U+00C4, and the uni-prefixed name uni0416 carries its code point U+0416.
    EXPECT_EQ(entry(map, 0x41), U"\u00C4");
    EXPECT_EQ(entry(map, 0x42), U"\u0416");
    // The program's vector fills the encoding table and adds nothing to the ToUnicode map.
    EXPECT_TRUE(map.to_unicode.empty());
}

TEST(FontCharMap, Type1ProgramEncodingUnderDifferences) {
    // The program's vector sets the codes /Differences leaves alone; code 32 is a blank only
    // when one of the two names a space there.
    const auto font = [](const std::string& differences, const std::string& vector) {
        // Three objects: the font (4), its descriptor (5) and the program stream (6). Unlike
        // kType1Program, this vector is not filled with .notdef first.
        return std::vector<std::string>{
            "<< /Subtype /Type1 /BaseFont /Test /FontDescriptor 5 0 R /Encoding << /Differences " +
                differences + " >> >>",
            "<< /Type /FontDescriptor /FontName /Test /FontFile 6 0 R >>",
            PdfFixture::stream("", "%!PS-AdobeFont-1.0: Test\n/Encoding 256 array\n" + vector +
                                       "readonly def\ncurrentfile eexec\n\x8a\x01"),
        };
    };
    struct Case {
        const char* what;
        std::vector<std::string> objects;
        std::vector<std::pair<unsigned, std::u32string>> entries;
        std::u32string space_key;
    };
    // In the first case, 65 comes from /Differences, 66 from the program, and 67, named by
    // neither, still decodes to C. In the second case, code 32 is named by neither and decodes to
    // the empty string, so there is no space key. The StandardEncoding vector names every code, so
    // 32 is a blank.
    const Case cases[] = {
        {"Differences named, the program sets the rest",
         font("[65 /B]", "dup 65 /X put\ndup 66 /Y put\ndup 32 /space put\n"),
         {{65, U"B"}, {66, U"Y"}, {67, U"C"}},
         U" "},
        {"neither names code 32: no blank",
         font("[65 /B]", "dup 65 /X put\ndup 66 /Y put\n"),
         {{32, U""}, {66, U"Y"}},
         U""},
        {"Differences names the space", font("[32 /space]", "dup 66 /Y put\n"), {{32, U" "}}, U" "},
        {"a program with the standard vector names every code",
         font("[65 /B]", "StandardEncoding\n"),
         {{32, U" "}, {65, U"B"}},
         U" "},
    };
    for (const Case& c : cases) {
        const CharMap map = usable_font(c.objects);
        // Each listed code is checked against its text, and then the space key is checked.
        for (const auto& [code, text] : c.entries) {
            EXPECT_EQ(entry(map, code), text) << c.what << " at " << code;
        }
        EXPECT_EQ(map.space_key, c.space_key) << c.what;
    }
}

TEST(FontCharMap, Type1DescriptorCases) {
    // A descriptor behind a reference to a missing object is null: the font is unusable.
    auto read = read_font({"<< /Subtype /Type1 /FontDescriptor 99 0 R >>"});
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
    // An integer where the descriptor dictionary should be makes the font unusable in the same
    // way.
    read = read_font({"<< /Subtype /Type1 /FontDescriptor 5 >>"});
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
    // Without a font program the font is read with an empty map.
    const CharMap map = usable_font({"<< /Subtype /Type1 /FontDescriptor << /Flags 32 >> >>"});
    EXPECT_TRUE(map.to_unicode.empty());
    // The program is only read for Type 1 fonts without /ToUnicode.
    const CharMap true_type = usable_font({
        "<< /Subtype /TrueType /FontDescriptor 5 0 R >>",
        "<< /FontFile 6 0 R >>",
        PdfFixture::stream("", kType1Program),
    });
    EXPECT_TRUE(true_type.to_unicode.empty());
}

// Each case carries its own check, so it can assert whichever widths and defaults matter to it.
struct WidthCase {
    const char* what;
    std::vector<std::string> objects;
    std::function<void(const CharMap&)> check;
};

TEST(FontCharMap, Widths) {
    const WidthCase cases[] = {
        {"Widths from FirstChar",
         {"<< /Subtype /TrueType /FirstChar 65 /Widths [500 600] >>"},
         [](const CharMap& m) {
             EXPECT_EQ(width(m, 'A'), 500);
             EXPECT_EQ(width(m, 'B'), 600);
             // (500 + 600) / 2 = 550.
             EXPECT_EQ(m.default_width, 550);  // mean of the widths
             // 550 / 2 = 275.
             EXPECT_EQ(m.space_width, 275);    // half the default, not fixed-pitch
         }},
        {"Widths without FirstChar start at code 0",
         {"<< /Subtype /TrueType /Widths [500 600] >>"},
         [](const CharMap& m) {
             EXPECT_EQ(width(m, 0), 500);
             EXPECT_EQ(width(m, 1), 600);
         }},
        {"real widths are truncated; a known space doubles into the default",
         {"<< /Subtype /TrueType /FirstChar 32 /Widths [250.7] >>"},
         [](const CharMap& m) {
             // 250.7 is stored as 250.
             EXPECT_EQ(width(m, ' '), 250);
             // 2 × 250 = 500, because code 32 is a known space with a width.
             EXPECT_EQ(m.default_width, 500);
             EXPECT_EQ(m.space_width, 250);
         }},
        {"mean of the widths rounded down",
         {"<< /Subtype /TrueType /FirstChar 65 /Widths [400 601 0] >>"},
         [](const CharMap& m) { EXPECT_EQ(m.default_width, 500); }},
        {"MissingWidth is the default",
         {"<< /Subtype /TrueType /FirstChar 65 /Widths [400] /FontDescriptor << /MissingWidth "
          "333 >> >>"},
         [](const CharMap& m) {
             EXPECT_EQ(m.default_width, 333);
             // 333 / 2 = 166.5, rounded down to 166.
             EXPECT_EQ(m.space_width, 166);
         }},
        {"Helvetica from the built-in metrics",
         {"<< /Subtype /Type1 /BaseFont /Helvetica >>"},
         [](const CharMap& m) {
             EXPECT_EQ(width(m, ' '), 278);
             EXPECT_EQ(width(m, 0x27), 222);  // quoteright in StandardEncoding
             EXPECT_EQ(width(m, 0xAE), 500);  // fi
             EXPECT_EQ(m.space_width, 278);
             // Twice the space width of 278.
             EXPECT_EQ(m.default_width, 556);
         }},
        {"Helvetica with WinAnsiEncoding",
         {"<< /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"},
         [](const CharMap& m) {
             EXPECT_EQ(width(m, 0x27), 191);  // quotesingle
             // Under WinAnsi, 0x27 is quotesingle (191) instead of StandardEncoding's quoteright
             // (222), and 0x80 gets a width.
             EXPECT_EQ(width(m, 0x80), 556);  // Euro
         }},
        {"Courier is fixed-pitch",
         {"<< /Subtype /Type1 /BaseFont /Courier >>"},
         [](const CharMap& m) {
             for (char32_t c = 32; c <= 126; ++c)
                 EXPECT_EQ(width(m, c), 600) << static_cast<unsigned>(c);
             EXPECT_EQ(m.space_width, 600);
             EXPECT_EQ(m.default_width, 600);
         }},
        {"a subset prefix is not removed",
         {"<< /Subtype /Type1 /BaseFont /ABCDEF+Helvetica >>"},
         [](const CharMap& m) {
             // The prefixed name matches no built-in metrics, so there are no widths and the
             // default is 500.
             EXPECT_TRUE(m.widths.empty());
             EXPECT_EQ(m.default_width, 500);
         }},
        {"Widths win over the built-in metrics",
         {"<< /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /Widths [300] >>"},
         [](const CharMap& m) {
             // Only the one width given in /Widths is stored; no built-in Helvetica widths are
             // merged in.
             EXPECT_EQ(m.widths.size(), 1u);
             EXPECT_EQ(width(m, ' '), 300);
         }},
        {"invalid Flags go unnoticed while the space width decides",
         {"<< /Subtype /TrueType /FirstChar 32 /Widths [250] /FontDescriptor << /Flags /Bad "
          "/MissingWidth 300 >> >>"},
         [](const CharMap& m) {
             // /MissingWidth gives the default, and the width of code 32 gives the space. Here the
             // malformed /Flags is never consulted.
             EXPECT_EQ(m.default_width, 300);
             EXPECT_EQ(m.space_width, 250);
         }},
        {"Type 3 font whose glyph procedures have no glyph names",
         {"<< /Subtype /Type3 /FirstChar 32 /Widths [900] /CharProcs << /g12 5 0 R >> >>",
          PdfFixture::stream("", "0 0 d0")},
         [](const CharMap& m) {
             // /CharProcs keyed by g12 gives no glyph names, so the /Widths array is dropped and
             // the defaults 500 and 250 apply.
             EXPECT_TRUE(m.widths.empty());
             EXPECT_EQ(m.default_width, 500);
             EXPECT_EQ(m.space_width, 250);
         }},
        {"Type 3 font with glyph names keeps its widths",
         {"<< /Subtype /Type3 /FirstChar 32 /Widths [900] /CharProcs << /space 5 0 R >> >>",
          PdfFixture::stream("", "0 0 d0")},
         [](const CharMap& m) { EXPECT_EQ(width(m, ' '), 900); }},
        {"CID widths in list and range form",
         {"<< /Subtype /Type0 /DescendantFonts [<< /W [1 [500 600] 10 20 700] >>] >>"},
         [](const CharMap& m) {
             EXPECT_EQ(width(m, 1), 500);
             EXPECT_EQ(width(m, 2), 600);
             EXPECT_EQ(width(m, 9), -1);
             for (char32_t c = 10; c <= 20; ++c)
                 EXPECT_EQ(width(m, c), 700) << static_cast<unsigned>(c);
             // 2 listed CIDs plus the 11 CIDs from 10 to 20 make 13 entries.
             EXPECT_EQ(m.widths.size(), 13u);
         }},
        {"CID widths through references, reals kept",
         {"<< /Subtype /Type0 /DescendantFonts 5 0 R >>", "[6 0 R]", "<< /W 7 0 R /DW 8 0 R >>",
          "[100 [250.5 8 0 R]]", "1000"},
         [](const CharMap& m) {
             // CID widths keep their fraction, unlike the truncated widths of simple fonts. CID
             // 101 takes 1000 through the reference to object 8.
             EXPECT_EQ(width(m, 100), 250.5);
             EXPECT_EQ(width(m, 101), 1000);
             EXPECT_EQ(m.default_width, 1000);
         }},
        {"an empty CID range stores nothing",
         {"<< /Subtype /Type0 /DescendantFonts [<< /W [5 4 100] >>] >>"},
         [](const CharMap& m) { EXPECT_TRUE(m.widths.empty()); }},
        {"the largest CID range",
         {"<< /Subtype /Type0 /DescendantFonts [<< /W [0 65535 100] >>] >>"},
         [](const CharMap& m) { EXPECT_EQ(m.widths.size(), 65'536u); }},
        {"several descendants share one map; the last DW wins",
         {"<< /Subtype /Type0 /DescendantFonts [<< /W [1 [10]] /DW 900 >> << /W [2 [20]] >>] >>"},
         [](const CharMap& m) {
             EXPECT_EQ(width(m, 1), 10);
             EXPECT_EQ(width(m, 2), 20);
             // The second descendant has no /DW, so the first one's 900 stays.
             EXPECT_EQ(m.default_width, 900);
         }},
    };
    for (const WidthCase& c : cases) {
        // Labels every assertion made inside the check with the case name.
        SCOPED_TRACE(c.what);
        c.check(usable_font(c.objects));
    }
}

// kind is only compared when message is set.
struct FailureCase {
    const char* what;
    std::vector<std::string> objects;
    const char* message;  // nullptr: the font is unusable
    PdfErrorKind kind = PdfErrorKind::Other;
};

// n widths of 1 with no /FirstChar, so they cover codes 0 to n − 1.
std::string many_widths(size_t n) {
    std::string out = "<< /Subtype /TrueType /Widths [";
    for (size_t i = 0; i < n; ++i) out += "1 ";
    return out + "] >>";
}

TEST(FontCharMap, FailuresAndUnusableFonts) {
    // Messages are compared exactly. A name among the widths fails, but a string makes the font
    // unusable. /FirstChar 1114111 puts the second width at 1114112, past U+10FFFF. 0 to 65536 is
    // 65,537 CIDs, one more than the largest range allowed. A bfrange from 0 to 0x1FFFF maps
    // 131,072 codes, which passes the ToUnicode limit. The cases with nullptr expect the font to
    // be read as unusable, not to fail.
    const FailureCase cases[] = {
        {"a name among the widths",
         {"<< /Subtype /TrueType /Widths [/A] >>"},
         "invalid literal for int()"},
        {"257 widths", {many_widths(257)}, "Too many character widths", PdfErrorKind::Limit},
        {"width code past the last character",
         {"<< /Subtype /TrueType /FirstChar 1114111 /Widths [1 2] >>"},
         "chr() arg not in range"},
        {"negative CID range",
         {"<< /Subtype /Type0 /DescendantFonts [<< /W [5 3 100] >>] >>"},
         "Invalid CID width range",
         PdfErrorKind::Limit},
        {"CID range of 65,537",
         {"<< /Subtype /Type0 /DescendantFonts [<< /W [0 65536 100] >>] >>"},
         "CID width range too large",
         PdfErrorKind::Limit},
        {"CID list past the last character",
         {"<< /Subtype /Type0 /DescendantFonts [<< /W [1114111 [1 2]] >>] >>"},
         "chr() arg not in range"},
        {"two font programs",
         {"<< /Subtype /TrueType /FontDescriptor << /FontFile 5 0 R /FontFile2 5 0 R >> >>",
          PdfFixture::stream("", "x")},
         "More than one /FontFile found",
         PdfErrorKind::Read},
        {"no Subtype and no DescendantFonts",
         {"<< /Type /Font /BaseFont /Helvetica >>"},
         "KeyError: /DescendantFonts"},
        {"negative Differences position",
         {"<< /Subtype /Type1 /Encoding << /Differences [-300 /A] >> >>"},
         "list assignment index out of range"},
        {"ToUnicode over its limit",
         {"<< /Subtype /TrueType /ToUnicode 5 0 R >>",
          PdfFixture::stream("", "beginbfrange\n<00000000> <0001FFFF> <0041>\nendbfrange")},
         "Maximum /ToUnicode size limit reached",
         PdfErrorKind::Limit},
        {"an integer", {"5"}, nullptr},
        {"BaseFont that is a number", {"<< /Subtype /Type1 /BaseFont 5 >>"}, nullptr},
        {"Subtype that is null", {"<< /Subtype null >>"}, nullptr},
        {"FirstChar that is a name",
         {"<< /Subtype /TrueType /FirstChar /A /Widths [1] >>"},
         nullptr},
        {"Widths that are no array", {"<< /Subtype /TrueType /Widths 5 >>"}, nullptr},
        {"a string among the widths", {"<< /Subtype /TrueType /Widths [(1)] >>"}, nullptr},
        {"DescendantFonts that are no array",
         {"<< /Subtype /Type0 /DescendantFonts 5 >>"},
         nullptr},
        {"a descendant that is no dictionary",
         {"<< /Subtype /Type0 /DescendantFonts [5] >>"},
         nullptr},
        {"W that is no array", {"<< /Subtype /Type0 /DescendantFonts [<< /W 5 >>] >>"}, nullptr},
        {"a descriptor that is a number",
         {"<< /Subtype /TrueType /FirstChar 32 /Widths [250] /FontDescriptor 5 >>"},
         nullptr},
        {"invalid Flags asked for the fixed-pitch bit",
         {"<< /Subtype /TrueType /FirstChar 32 /Widths [0 400] /FontDescriptor << /Flags /Bad "
          ">> >>"},
         nullptr},
    };
    // A case with nullptr must succeed with an empty optional; any other case must fail with its
    // exact message and kind.
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = read_font(c.objects);
        if (c.message == nullptr) {
            // If the read fails unexpectedly, its message is printed.
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_FALSE(*read);
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.message);
        EXPECT_EQ(read.error().kind, c.kind);
    }
}

TEST(FontCharMap, WidthsOfAllDescendantsAreBoundedTogether) {
    // One descendant of 100,000 CIDs, listed eleven times: 1,100,000 widths for one font.
    std::string descendants;
    // The same reference is listed 11 times; each listing is counted again.
    for (int i = 0; i < 11; ++i) descendants += "5 0 R ";
    const auto read = read_font({
        "<< /Subtype /Type0 /DescendantFonts [" + descendants + "] >>",
        "<< /W [0 65535 500 65536 99999 500] >>",
    });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "Too many character widths");
    EXPECT_EQ(read.error().kind, PdfErrorKind::Limit);
}

TEST(FontCharMap, SimpleFontWidthsBelongToCodes) {
    // WinAnsi code 0x92 decodes to U+2019 and /Differences code 1 to "fi": their widths are
    // those of the codes. A code that decodes to itself keeps the same width as before.
    CharMap map = usable_font({
        "<< /Subtype /TrueType /FirstChar 1 /Widths [900] /Encoding << /BaseEncoding "
        "/WinAnsiEncoding /Differences [1 /fi] >> /FontDescriptor << /MissingWidth 100 >> >>",
    });
    // Widths are set by raw code after the map is read: 0x92 and A. The lookup during show must
    // use the code, not its decoded text U+2019.
    map.widths.set(0x92, 800.0);
    map.widths.set(U'A', 600.0);
    const std::pair<std::string, double> cases[] = {
        {"\x92", 800.0}, {"\x01", 900.0}, {"A", 600.0}, {"B", 100.0}, {"A\x92\x01", 2300.0}};
    for (const auto& [codes, width] : cases) {
        // A fresh state for each case, so the pen starts from the state's initial value.
        TextState state(
            std::vector<FontEntry>{FontEntry{"F1", std::make_shared<const CharMap>(map)}});
        // Selects font F1 at size 10, so the pen advances by width × 10 / 1000; 2300 gives 23.
        ASSERT_TRUE(text_operator(
            state, "Tf",
            std::vector{ContentObject{ContentName{"/F1"}}, ContentObject{int64_t{10}}}));
        const ContentObject shown{ContentString{codes}};
        ASSERT_TRUE(show_string(state, std::span(&shown, 1)));
        EXPECT_DOUBLE_EQ(state.pen, width * 10.0 / 1000.0) << codes;
        // The same codes given as an array of numbers.
        ContentArray numbers;
        for (const char c : codes) {
            // The cast through unsigned char keeps 0x92 at 146 where char is signed.
            numbers.items.push_back(ContentObject{int64_t{static_cast<unsigned char>(c)}});
        }
        // The pen is reset so the second check measures only the numeric array.
        state.pen = 0.0;
        const ContentObject listed{std::move(numbers)};
        ASSERT_TRUE(show_string(state, std::span(&listed, 1)));
        EXPECT_DOUBLE_EQ(state.pen, width * 10.0 / 1000.0) << codes;
    }
}

TEST(PageFonts, EachFontObjectIsReadOnce) {
    PdfFixture pdf;
    const int font = pdf.add("<< /Subtype /Type1 /BaseFont /Helvetica >>");
    const int other = pdf.add("<< /Subtype /Type1 /BaseFont /Courier >>");
    const int resources = pdf.add("<< /F1 " + PdfFixture::ref(font) + " /F2 " +
                                  PdfFixture::ref(font) + " /F3 " + PdfFixture::ref(other) + " >>");
    const Document& doc = pdf.load();
    // The resources object is the font dictionary that maps F1, F2 and F3 to font references.
    const auto dict = pdf.object(resources).dictionary();
    PageFonts fonts(doc);
    const auto f1 = fonts.map_for(*dict->find("F1"));
    const auto f2 = fonts.map_for(*dict->find("F2"));
    const auto f3 = fonts.map_for(*dict->find("F3"));
    ASSERT_TRUE(f1 && f2 && f3);
    ASSERT_NE(*f1, nullptr);
    // F1 and F2 name the same object, so they share one map; F3 is a separate Courier map with
    // fixed width 600.
    EXPECT_EQ(f1->get(), f2->get());
    EXPECT_NE(f1->get(), f3->get());
    EXPECT_EQ((*f3)->space_width, 600);
}

TEST(PageFonts, SpaceWithoutWidthCountsTwoHundred) {
    struct Case {
        const char* font;
        double space_width;
    };
    // The space width falls back to 200 when code 32's width is 0 or missing, and takes 300 when
    // it is given.
    const Case cases[] = {
        {"<< /Subtype /TrueType /FirstChar 32 /Widths [0 400] >>", 200},
        {"<< /Subtype /TrueType /FirstChar 65 /Widths [400] >>", 200},
        {"<< /Subtype /TrueType /FirstChar 32 /Widths [300] >>", 300},
        // A space code of two characters never has a width.
        {"<< /Subtype /Type0 /DescendantFonts [<< /W [0 [300]] >>] /Encoding /Identity-H "
         "/ToUnicode 5 0 R >>",
         200},
    };
    for (const Case& c : cases) {
        PdfFixture pdf;
        const int font = pdf.add(c.font);
        // Added to every document as object 5, though only the Type0 case names it.
        pdf.add(PdfFixture::stream("", "beginbfchar\n<00000000> <0020>\nendbfchar"));
        const Document& doc = pdf.load();
        PageFonts fonts(doc);
        const auto map = fonts.map_for(pdf.object(font));
        ASSERT_TRUE(map && *map) << c.font;
        EXPECT_EQ((*map)->space_width, c.space_width) << c.font;
    }
}

TEST(PageFonts, UnusableFontIsNullAndEntriesAreBoundedPerPage) {
    PdfFixture pdf;
    const int courier = pdf.add("<< /Subtype /Type1 /BaseFont /Courier >>");  // 149 widths
    const int times = pdf.add("<< /Subtype /Type1 /BaseFont /Times-Roman >>");
    const int number = pdf.add("12");
    const Document& doc = pdf.load();

    // No shared cache, and a bound of 200 entries for the page.
    PageFonts fonts(doc, nullptr, 200);
    const auto unusable = fonts.map_for(pdf.object(number));
    ASSERT_TRUE(unusable);
    // An integer as font succeeds with a null map and counts nothing.
    EXPECT_EQ(*unusable, nullptr);
    ASSERT_TRUE(fonts.map_for(pdf.object(courier)));
    ASSERT_TRUE(fonts.map_for(pdf.object(courier)));  // met again: nothing more counted
    const auto over = fonts.map_for(pdf.object(times));
    // Courier's 149 entries plus Times-Roman's would pass 200, so the request fails with Limit and
    // is not cached.
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, PdfErrorKind::Limit);
}

// A ToUnicode CMap of exactly `size` bytes: one entry (A to a), then filler.
std::string padded_cmap(size_t size) {
    // The header is 35 bytes, and '%' makes the filler a comment. A size under 35 would truncate
    // the entry itself.
    std::string cmap = "beginbfchar\n<41> <0061>\nendbfchar\n%";
    cmap.resize(size, 'x');
    return cmap;
}

TEST(PageFonts, FontStreamIsCountedBeforeItIsAccepted) {
    // Each font's own ToUnicode stream decodes to 40 bytes. With room for 100 bytes the third
    // does not fit (120) and fails; the page never holds more than its bound.
    PdfFixture pdf;
    std::vector<int> fonts;
    for (int i = 0; i < 3; ++i) {
        const int stream = pdf.add(PdfFixture::stream("", padded_cmap(40)));
        fonts.push_back(
            pdf.add("<< /Subtype /TrueType /ToUnicode " + PdfFixture::ref(stream) + " >>"));
    }
    const Document& doc = pdf.load();
    // The page may decode 100 bytes of font data.
    PageFonts page(doc, nullptr, PageFonts::kMaxPageFontEntries, 100);
    ASSERT_TRUE(page.map_for(pdf.object(fonts[0])));
    ASSERT_TRUE(page.map_for(pdf.object(fonts[1])));
    const auto third = page.map_for(pdf.object(fonts[2]));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message, "Maximum font data per page exceeded");
    EXPECT_EQ(third.error().kind, PdfErrorKind::Limit);
    // Only the two accepted streams are counted: 2 × 40; the refused third adds nothing.
    EXPECT_EQ(page.decoded_bytes(), 80u);
    // One stream larger than the whole bound fails at once, whatever the page holds.
    PageFonts fresh(doc, nullptr, PageFonts::kMaxPageFontEntries, 39);
    const auto large = fresh.map_for(pdf.object(fonts[0]));
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().message, "Maximum font data per page exceeded");
    EXPECT_EQ(fresh.decoded_bytes(), 0u);
}

// Three pages whose fonts (three distinct font objects per page) all name one ToUnicode stream
// of `cmap_bytes` bytes, Flate-compressed; every page shows a letter in each of its fonts.
std::string shared_cmap_pdf(size_t cmap_bytes, int fonts_per_page) {
    testing::PdfBuilder builder;
    // The decoded stream is the 64-byte padded CMap followed by enough 'x' filler to make
    // cmap_bytes. Because the subtraction is unsigned, cmap_bytes must be at least 64.
    std::string cmap = padded_cmap(64);
    const std::string compressed = testing::compressed_filler(cmap, cmap_bytes - cmap.size(), 'x');
    // The shared ToUnicode stream is object 4. The other objects start at 5: per page, the fonts,
    // then the content stream, then the page. With three fonts the first page uses 5–9.
    builder.stream(4, "/Filter /FlateDecode", compressed);
    std::string kids;
    int next = 5;
    for (int page = 0; page < 3; ++page) {
        std::string fonts;
        std::string content = "BT";
        for (int f = 1; f <= fonts_per_page; ++f) {
            builder.object(next, "<< /Type /Font /Subtype /TrueType /ToUnicode 4 0 R >>");
            fonts += "/F" + std::to_string(f) + " " + std::to_string(next++) + " 0 R ";
            content += " /F" + std::to_string(f) + " 12 Tf (A) Tj";
        }
        content += " ET";
        builder.stream(next, "", content);
        const int contents = next++;
        builder.object(next, "<< /Type /Page /Parent 2 0 R /Resources << /Font << " + fonts +
                                 ">> >> /Contents " + std::to_string(contents) + " 0 R >>");
        kids += std::to_string(next++) + " 0 R ";
    }
    // Catalog and page tree are added last, once the kid references are known.
    builder.object(1, "<< /Type /Catalog /Pages 2 0 R >>")
        .object(2, "<< /Type /Pages /Kids [" + kids + "] /Count 3 >>");
    return builder.build();
}

TEST(PageFonts, FontsSharingOneLargeToUnicodeStream) {
    // 51 MB of CMap text named by three fonts on each of three pages: the third font of the
    // first page would bring the page past its bound, so the document is damaged at that font
    // (before, all nine fonts decoded and read the text, each page past its bound).
    constexpr size_t kCMapBytes = 51'000'000;
    const std::string three = shared_cmap_pdf(kCMapBytes, 3);
    // The whole extraction reports damage; it does not return partial text.
    EXPECT_EQ(pdf_to_text(three), std::unexpected(PdfTextError::damaged));
    auto doc = load_pdf_document(three);
    ASSERT_TRUE(doc);
    const auto page = doc->follow(*doc->find_object(doc->page_ids(1).at(0)))->dictionary();
    const auto fonts =
        resolve_reference(
            *doc, *resolve_reference(*doc, *page->find("Resources")).dictionary()->find("Font"))
            .dictionary();
    PageFonts walk(*doc);
    ASSERT_TRUE(walk.map_for(*fonts->find("F1")));
    ASSERT_TRUE(walk.map_for(*fonts->find("F2")));
    const auto third = walk.map_for(*fonts->find("F3"));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message, "Maximum font data per page exceeded");
    // Each accepted font is charged the full 51,000,000 bytes. Two fonts fit and a third does not,
    // so the default page bound lies between 102,000,000 and 153,000,000 bytes.
    EXPECT_EQ(walk.decoded_bytes(), 2 * kCMapBytes);
    // Two such fonts a page fit: the stream is read once, and every page has its text.
    EXPECT_EQ(pdf_to_text(shared_cmap_pdf(kCMapBytes, 2)), "aa\naa\naa");
}

TEST(DocumentFonts, EachFontIsBuiltOncePerDocumentAndChargedToEveryPage) {
    PdfFixture pdf;
    const int stream = pdf.add(PdfFixture::stream("", padded_cmap(40)));
    const int font = pdf.add("<< /Subtype /TrueType /ToUnicode " + PdfFixture::ref(stream) + " >>");
    const int other =
        pdf.add("<< /Subtype /TrueType /ToUnicode " + PdfFixture::ref(stream) + " >>");
    const Document& doc = pdf.load();
    DocumentFonts shared;
    // The page walk shares built maps through the document-wide cache.
    PageFonts first(doc, &shared, PageFonts::kMaxPageFontEntries, 100);
    const auto built = first.map_for(pdf.object(font));
    ASSERT_TRUE(built && *built);
    // Another font naming the same stream reads it from what this page already read.
    const auto sibling = first.map_for(pdf.object(other));
    ASSERT_TRUE(sibling && *sibling);
    // Two font objects get two maps even though they share the stream.
    EXPECT_NE(built->get(), sibling->get());
    ASSERT_NE((*sibling)->to_unicode.find(U'A'), nullptr);
    EXPECT_EQ(*(*sibling)->to_unicode.find(U'A'), U"a");
    // Both fonts are charged 40 bytes, 80 in all, though the stream is read once.
    EXPECT_EQ(first.decoded_bytes(), 80u);
    // The next page gets the same map and is charged what it cost.
    PageFonts second(doc, &shared, PageFonts::kMaxPageFontEntries, 100);
    const auto again = second.map_for(pdf.object(font));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), built->get());
    // A cached map still charges the new page its 40 bytes.
    EXPECT_EQ(second.decoded_bytes(), 40u);
    // A page with less room than the map cost fails as if it had read the font itself.
    PageFonts small(doc, &shared, PageFonts::kMaxPageFontEntries, 30);
    // 30 is less than the 40 the map cost, so the cache hit is refused like a fresh read.
    const auto refused = small.map_for(pdf.object(font));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Maximum font data per page exceeded");
}

TEST(DocumentFonts, DifferencesArraysAreReadOncePerDocumentWithinItsBound) {
    // Each array is just over half the document's bound: one array shared by every font of two
    // pages is read once and fits; a second array passes the bound, whichever page reads it.
    std::string array = "[0";
    // A start code and kMaxDifferencesEntries / 2 names: just over half of the bound.
    for (size_t i = 0; i < kMaxDifferencesEntries / 2; ++i) array += " /B";
    array += "]";
    PdfFixture pdf;
    const int shared_array = pdf.add(array);
    const int other_array = pdf.add(array);
    const auto font = [&](int differences) {
        return pdf.add("<< /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Differences " +
                       PdfFixture::ref(differences) + " >> >>");
    };
    std::vector<int> sharing(20);
    // Twenty fonts name the same array object.
    for (int& f : sharing) f = font(shared_array);
    const int last = font(other_array);
    const Document& doc = pdf.load();
    DocumentFonts shared;
    // Two pages each request all twenty fonts. The array is counted once for the document, so
    // every read fits.
    for (int page = 0; page < 2; ++page) {
        PageFonts fonts(doc, &shared);
        for (const int f : sharing) {
            const auto map = fonts.map_for(pdf.object(f));
            ASSERT_TRUE(map && *map) << f;
            EXPECT_EQ((*map)->encoding.table()->entries[65], U"B");
        }
    }
    PageFonts third(doc, &shared);
    // The second array brings the document past its bound, whichever page asks for it.
    const auto refused = third.map_for(pdf.object(last));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Too many /Differences entries");
    // Read alone, without a page walk, a font is not bounded by the document's count.
    const auto alone = font_char_map(doc, pdf.object(last));
    ASSERT_TRUE(alone && *alone);
}

}  // namespace
}  // namespace tessivo::cv::pdf
