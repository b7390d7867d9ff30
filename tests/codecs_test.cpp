/*
 * Exercises the codec layer with table-driven gtest cases: lookup_codec turns a free-form label
 * into a CodecKind or nothing, decode_bytes turns bytes into UTF-8 text, and the fixed
 * Latin-1/ASCII helpers convert without any CodecKind. decode_bytes has two modes: strict returns
 * no value on malformed input, and replacing always returns text with U+FFFD substitutions.
 * describe flattens a lookup result into a short string so name resolution can be compared as
 * text. whatwg_kind resolves a label and checks that it lands on a WHATWG decoder before the
 * decoding tests use it. Every loop tags its failures with the input so the failing row can be
 * found.
 */
#include "codecs.hpp"
#include "whatwg_tables.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tessivo::codecs {
namespace {

using namespace std::string_view_literals;
using Kind = CodecKind::Kind;

// "ascii", "utf8", ..., "whatwg:<encoding name>" or "none".
std::string describe(const std::optional<CodecKind>& kind) {
    // An empty optional means the label resolved to no codec; it prints as "none", so rejected
    // labels sit in the same table as accepted ones.
    if (!kind) return "none";
    switch (kind->kind) {
        case Kind::Ascii:
            return "ascii";
        case Kind::Latin1:
            return "latin1";
        case Kind::Cp1252:
            return "cp1252";
        case Kind::Utf8:
            return "utf8";
        case Kind::Utf8Sig:
            return "utf8sig";
        // Only WHATWG kinds carry an encoding, and its canonical name tells them apart, e.g. label
        // "gb2312" yields "whatwg:GBK".
        case Kind::Whatwg:
            return "whatwg:" + std::string(kind->encoding.name());
    }
    // Reached only when kind holds a value no case matches; "?" then fails any expectation.
    return "?";
}

// EXPECT_TRUE records a failure without aborting, so a label that resolves elsewhere or not at all
// still returns an Ascii kind and the remaining cases keep running.
CodecKind whatwg_kind(std::string_view label) {
    const auto kind = lookup_codec(label);
    EXPECT_TRUE(kind && kind->kind == Kind::Whatwg) << label;
    return kind.value_or(CodecKind{Kind::Ascii});
}

// Rows cover aliases of the five own codecs, labels that fall through to the WHATWG table and
// report that encoding's canonical name, and labels that resolve to nothing. Note the split:
// "windows-1252" and "ISO-8859-1" give own codecs, while "x-cp1252" and "iso88591" give
// whatwg:windows-1252.
TEST(LookupCodec, ResolvesNames) {
    const struct {
        std::string_view name;
        std::string_view expected;
    } cases[] = {
        {"US-ASCII", "ascii"},
        {"us_ascii", "ascii"},
        {"ANSI_X3.4-1968", "ascii"},
        {"ansi x3 4 1968", "ascii"},
        {"iso-646.irv:1991", "ascii"},
        {"646", "ascii"},
        {"ISO-8859-1", "latin1"},
        {"iso_8859-1:1987", "latin1"},
        {"latin-1", "latin1"},
        {"L1", "latin1"},
        {"8859", "latin1"},
        {" Latin1 ", "latin1"},
        {"windows-1252", "cp1252"},
        {"1252", "cp1252"},
        {"x-cp1252", "whatwg:windows-1252"},
        {"UTF-8", "utf8"},
        {"utf8", "utf8"},
        {"U8", "utf8"},
        {"utf", "utf8"},
        {"cp65001", "utf8"},
        {"--utf--8--", "utf8"},
        {"utf-8-sig", "utf8sig"},
        {"UTF_8_SIG", "utf8sig"},
        {"unicode-1-1-utf-8", "whatwg:UTF-8"},
        {"iso88591", "whatwg:windows-1252"},
        {"ascii", "ascii"},
        {"gb2312", "whatwg:GBK"},
        {"eucgb2312_cn", "whatwg:GBK"},
        {"big5_tw", "whatwg:Big5"},
        {"koi8-r", "whatwg:KOI8-R"},
        {"utf-16", "whatwg:UTF-16LE"},
        {"Shift_JIS", "whatwg:Shift_JIS"},
        {"\tX-User-Defined\n", "whatwg:x-user-defined"},
        {"\u3000euc-kr\u00a0", "whatwg:EUC-KR"},
        {"iso-2022-kr", "none"},
        {"replacement", "none"},
        {"hz-gb-2312", "none"},
        {"x-unknown", "none"},
        {"", "none"},
        {"---", "none"},
        {"utf.8", "none"},
        // Letters and digits above U+007F are kept but not written; others separate.
        {"utf\u00e98", "utf8"},
        {"latin\u20ac1", "latin1"},
        {"utf-\u24b6-8", "none"},  // CIRCLED LATIN CAPITAL LETTER A is Alphabetic
        // Only Unicode White_Space is trimmed before the label lookup; U+001C is not.
        {"\x1cutf-16le", "none"},
        {"\u212aoi8-r", "none"},  // KELVIN SIGN is no ASCII letter
    };
    // Each name is passed exactly as written, including tabs, newlines and non-ASCII spaces around
    // it.
    for (const auto& c : cases) {
        EXPECT_EQ(describe(lookup_codec(c.name)), c.expected) << c.name;
    }
}

// Covers the five non-WHATWG kinds; each row gives the strict result, where nullopt means
// decode_bytes must return no value, and the replacing result.
TEST(DecodeBytes, OwnCodecs) {
    const CodecKind ascii{Kind::Ascii}, latin1{Kind::Latin1}, cp1252{Kind::Cp1252};
    const CodecKind utf8{Kind::Utf8}, utf8sig{Kind::Utf8Sig};
    const struct {
        std::string_view data;
        CodecKind kind;
        std::optional<std::string_view> strict;  // none: CodecError
        std::string_view replacing;
    } cases[] = {
        {"", utf8, "", ""},
        {"caf\xe9", utf8, std::nullopt, "caf\uFFFD"},
        {"caf\xe9", latin1, "caf\u00e9", "caf\u00e9"},
        {"\x81", cp1252, std::nullopt, "\uFFFD"},
        {"\x80\x8d\x9f", cp1252, std::nullopt, "\u20AC\uFFFD\u0178"},
        {"\x80\x85\x92\x9f", cp1252, "\u20AC\u2026\u2019\u0178", "\u20AC\u2026\u2019\u0178"},
        {"a\x80\xff", ascii, std::nullopt, "a\uFFFD\uFFFD"},
        {"\xef\xbb\xbf"
         "A",
         utf8sig, "A", "A"},
        {"\xef\xbb\xbf"
         "A",
         utf8, "\uFEFFA", "\uFEFFA"},
        {"\xef\xbb\xbf\xef\xbb\xbf", utf8sig, "\uFEFF", "\uFEFF"},
        {"\xef\xbb", utf8sig, std::nullopt, "\uFFFD"},
        // Maximal subparts: a truncated sequence is one U+FFFD, a byte that can never start
        // or continue one is one U+FFFD each.
        {"\xe2\x82"
         "A",
         utf8, std::nullopt, "\uFFFDA"},
        {"\xed\xa0\x80", utf8, std::nullopt, "\uFFFD\uFFFD\uFFFD"},
        {"\xf0\x80\x80", utf8, std::nullopt, "\uFFFD\uFFFD\uFFFD"},
        {"\xf4\x90\x80\x80", utf8, std::nullopt, "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xc0\xaf\xf5", utf8, std::nullopt, "\uFFFD\uFFFD\uFFFD"},
        {"\xf0\x9f\x98\x80\xf0\x9f\x98", utf8, std::nullopt, "\U0001F600\uFFFD"},
        {"a\0b"sv, utf8, "a\0b"sv, "a\0b"sv},
    };
    for (const auto& c : cases) {
        // The third argument true selects strict mode.
        const auto strict = decode_bytes(c.data, c.kind, true);
        if (c.strict) {
            // value_or("<error>") turns an unexpected failure into a visible mismatch instead of
            // dereferencing an empty optional.
            EXPECT_EQ(strict.value_or("<error>"), *c.strict) << c.data;
        } else {
            EXPECT_FALSE(strict.has_value()) << c.data;
        }
        // Replacing mode must produce a value even on rows where strict mode fails; "<error>" in
        // the output would show it did not.
        EXPECT_EQ(decode_bytes(c.data, c.kind, false).value_or("<error>"), c.replacing) << c.data;
    }
}

// Each WHATWG decoder on good input and on its typical malformed input; `strict_ok` tells
// whether the strict decoding succeeds (with the same text, since nothing is replaced then).
TEST(DecodeBytes, WhatwgDecoders) {
    // replacing is the expected text with U+FFFD substitutions, and strict_ok says whether strict
    // mode returns a value at all.
    const struct {
        std::string_view label;
        std::string_view data;
        std::string_view replacing;
        bool strict_ok;
    } cases[] = {
        {"shift_jis", "\x82\xa0", "\u3042", true},
        {"shift_jis", "\\\x80\xa1", "\\\u0080\uFF61", true},
        {"shift_jis", "\xf0\x40", "\uE000", true},  // user-defined area
        {"shift_jis", "\xfa\x40", "\u2170", true},
        {"shift_jis", "\x81\x7f", "\uFFFD\x7f", false},  // ASCII trail byte is read again
        {"shift_jis", "\xa0", "\uFFFD", false},
        {"shift_jis", "\x81", "\uFFFD", false},
        {"euc-kr", "\xb0\xa1\x81\x41", "\uAC00\uAC02", true},
        {"euc-kr",
         "\xc9"
         "1",
         "\uFFFD1", false},
        {"euc-kr", "\xa2\xe8", "\uFFFD", false},
        {"euc-kr", "\xff", "\uFFFD", false},
        {"big5", "\xa4\x40\x87\x40", "\u4E00\u43F0", true},
        {"big5", "\x87\x45", "\U00027267", true},
        {"big5", "\x88\x62\x88\xa5", "\u00CA\u0304\u00EA\u030C", true},
        {"big5",
         "\xa1"
         "0",
         "\uFFFD0", false},
        {"big5", "\x80", "\uFFFD", false},
        {"euc-jp", "\xa4\xa2\x8e\xb1", "\u3042\uFF71", true},
        {"euc-jp", "\x8f\xb0\xa1\x8f\xa2\xaf", "\u4E02\u02D8", true},
        {"euc-jp",
         "\x8f"
         "A",
         "\uFFFDA", false},
        {"euc-jp", "\x8f\xa1\xa1", "\uFFFD", false},
        {"euc-jp", "\xa4 ", "\uFFFD ", false},
        {"iso-2022-jp", "\x1b$B0!\x1b(B", "\u4E9C", true},
        {"iso-2022-jp", "\x1b(J\\~", "\u00A5\u203E", true},
        {"iso-2022-jp", "\x1b(I1", "\uFF71", true},
        {"iso-2022-jp", "\x1b(B\x1b(BA", "\uFFFDA", false},  // empty switch
        {"iso-2022-jp", "\x0e", "\uFFFD", false},
        {"iso-2022-jp", "\x1b$B0", "\uFFFD", false},
        {"iso-2022-jp", "\x1b$B0!A", "\u4E9C\uFFFD", false},
        {"iso-2022-jp",
         "\x1b"
         "A",
         "\uFFFDA", false},
        {"iso-2022-jp", "\x1b(Z", "\uFFFD(Z", false},
        {"iso-2022-jp", "\x1b$", "\uFFFD$", false},
        {"gb18030", "\x81\x30\x81\x30\x84\x31\xa4\x39", "\u0080\uFFFF", true},
        {"gb18030", "\x90\x30\x81\x30\xe3\x32\x9a\x35", "\U00010000\U0010FFFF", true},
        {"gb18030", "\x81\x35\xf4\x37\x80\xa1\xa1", "\uE7C7\u20AC\u3000", true},
        {"gb18030", "\xe3\x32\x9a\x36", "\uFFFD", false},
        {"gb18030", "\x84\x31\xa5\x30", "\uFFFD", false},
        {"gb18030",
         "\x81\x30"
         "A",
         "\uFFFD0A", false},
        {"gb18030", "\x81\x30\x81\x41", "\uFFFD0\u4E04", false},
        {"gb18030", "\x81", "\uFFFD", false},
        {"gbk", "\x80\xa3\xa0", "\u20AC\u3000", true},
        {"utf-16le", "A\0=\xd8\0\xde"sv, "A\U0001F600", true},
        {"utf-16le",
         "\xff\xfe"
         "A\0"sv,
         "\uFEFFA", true},  // no byte-order mark handling
        {"utf-16le",
         "\0\xd8"
         "A\0"sv,
         "\uFFFDA", false},
        {"utf-16le", "\0\xdc"sv, "\uFFFD", false},
        {"utf-16le", "A", "\uFFFD", false},
        {"utf-16le",
         "\0\xd8"
         "A"sv,
         "\uFFFD", false},
        {"utf-16be", "\0A\xd8=\xde\0"sv, "A\U0001F600", true},
        {"x-user-defined",
         "\x80\xff"
         "A",
         "\uF780\uF7FFA", true},
        {"windows-1251", "\xc0", "\u0410", true},
        {"x-cp1252", "\x81", "\u0081", true},
        {"iso-8859-8", "\xa1", "\uFFFD", false},
        {"unicode-1-1-utf-8",
         "\xef\xbb\xbf"
         "A\xff",
         "\uFEFFA\uFFFD", false},
    };
    for (const auto& c : cases) {
        // A label that does not resolve to a WHATWG kind records a failure inside whatwg_kind and
        // is then decoded as ASCII.
        const CodecKind kind = whatwg_kind(c.label);
        EXPECT_EQ(decode_bytes(c.data, kind, false).value_or("<error>"), c.replacing)
            << c.label << " " << c.data;
        const auto strict = decode_bytes(c.data, kind, true);
        EXPECT_EQ(strict.has_value(), c.strict_ok) << c.label << " " << c.data;
        // The strict text is compared only when a value is both expected and produced; a strict
        // success on a row marked false is already reported by the check above.
        if (strict && c.strict_ok) {
            EXPECT_EQ(*strict, c.replacing) << c.label << " " << c.data;
        }
    }
}

// Large inputs check that clean text survives unchanged at sizes far beyond the short table rows.
TEST(DecodeBytes, LongCleanInputComesBackUnchanged) {
    std::string text;
    // Each repetition mixes UTF-8 sequences of one, two, three and four bytes.
    for (int i = 0; i < 2000; ++i) text += "Bewerbung \u00e9\u4e00\U0001F600 ";
    EXPECT_EQ(decode_bytes(text, {Kind::Utf8}, true).value_or(""), text);
    // The text has no leading byte-order mark, so Utf8Sig must also return it untouched.
    EXPECT_EQ(decode_bytes(text, {Kind::Utf8Sig}, true).value_or(""), text);
    // For the ASCII-compatible labels each 'x' byte maps to itself. For utf-16le each pair of
    // bytes becomes U+7878, which is three UTF-8 bytes, so 100000 bytes give 50000 × 3 = 150000
    // bytes.
    const std::string ascii(100000, 'x');
    for (std::string_view label : {"shift_jis", "gb18030", "iso-2022-jp", "koi8-r"}) {
        EXPECT_EQ(decode_bytes(ascii, whatwg_kind(label), true).value_or(""), ascii) << label;
    }
    // Not ASCII-compatible: the same bytes are 50,000 UTF-16 characters.
    EXPECT_EQ(decode_bytes(ascii, whatwg_kind("utf-16le"), true).value_or("").size(), 150000u);
}

// Builds each WhatwgEncoding straight from its index, from 0 to kWhatwgEncodingCount - 1, without
// going through label lookup, so every table entry is covered whether or not some label reaches
// it.
TEST(DecodeBytes, EveryEncodingDecodesEmptyInput) {
    for (uint8_t i = 0; i < kWhatwgEncodingCount; ++i) {
        const CodecKind kind{Kind::Whatwg, WhatwgEncoding{i}};
        EXPECT_EQ(decode_bytes("", kind, true).value_or("<error>"), "") << kind.encoding.name();
    }
}

TEST(FixedConversions, Latin1AndAscii) {
    EXPECT_EQ(decode_latin1("caf\xe9\x80\xff"), "caf\u00e9\u0080\u00ff");
    EXPECT_EQ(decode_ascii_replace("A\xc3\xa9"), "A\uFFFD\uFFFD");
    const struct {
        std::string_view text;
        std::string_view bytes;
    } cases[] = {
        {"\u00e9", "\xe9"},
        {"\u0141", "\\u0141"},
        {"\U0001F600", "\\U0001f600"},
        {"a\\b\u00ff\uFFFF", "a\\b\xff\\uffff"},
        {"", ""},
    };
    // The empty row checks that empty text gives empty bytes.
    for (const auto& c : cases) EXPECT_EQ(latin1_encode_escaped(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace tessivo::codecs
