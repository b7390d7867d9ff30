#include "mime/header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tessivo::mime {
namespace {

struct Case {
    std::string_view input;
    std::string_view expected;
};

TEST(HeaderToText, DecodesAndJoinsLikePythonsEmailPackage) {
    const Case cases[] = {
        // Blank between encoded words dropped; both words share one chunk.
        {"=?UTF-8?B?QmV3ZXJidW5n?= =?UTF-8?B?IGFscw==?=", "Bewerbung als"},
        {"Re: =?utf-8?q?Bewerbung_als?=", "Re: Bewerbung als"},
        {"=?utf-8?q?a?=b", "a b"},
        {"=?utf-8?q?=C3=A4?=", "\u00e4"},
        {"=?iso-8859-1?q?=E4?=", "\u00e4"},
        {"=?latin_1?q?=E4?=", "\u00e4"},
        {"=?utf-8?b?QQ?=", "A"},
        {"=?utf-8?b?w6Q=?=", "\u00e4"},
        {"=?unknown-8bit?q?a=FFb?=", "a\ufffdb"},
        {"a=?utf-8?q?x?=\r\n  b", "a x b"},
        {"=?utf-8?q?a?= x =?utf-8?q?b?=", "a x b"},
        {"=?utf-8?q?a?=\n =?utf-8?q?b?=", "ab"},
        {"=?utf-8?q?a?= =?iso-8859-1?q?b?=", "ab"},
        {"=?utf-8?q?a?==?utf-8?q?b?=", "ab"},
        // An encoded blank between encoded words is itself dropped.
        {"=?utf-8?q?a?= =?utf-8?q?=20?= =?utf-8?q?b?=", "a b"},
        {"=?utf-8?Q?a_b?= =?utf-8?q?_c?=", "a b c"},
        {"(=?utf-8?q?a?=)", "(a)"},
        {"=?utf-8?q?a?= \\b", "a \\b"},
        {"=?utf-8?q?a?=\t", "a\t"},
        {"=?utf-8?b?QUJD?= tail", "ABC tail"},
        // us-ascii words join with blanks on both sides of their neighbours.
        {"x =?us-ascii?q?y?= z", "x  y  z"},
        {"=?ascii?q?a?= b", "a  b"},
        // Lower-casing the charset may turn it into ASCII (KELVIN SIGN).
        {"=?\u212aoi8-r?q?a?=", "a"},
        {"a\x0b=?utf-8?q?b?=", "a b"},
        {"=?utf-8?q?a\r?=", "=?utf-8?q?a ?="},
        // Characters beyond Latin-1 come out as their escapes.
        {"\u20ac =?utf-8?q?x?=", "\\u20ac x"},
        {"=?utf-8?q?\u20ac?=", "\\u20ac"},
        {"=?gb2312?b?xOO6ww==?=", "\u4f60\u597d"},
        {"=?big5?b?pKQ=?=", "\u4e2d"},
        // Nothing to decode: unchanged, leading blanks included.
        {"  Subject text", "  Subject text"},
        {"", ""},
        {"=?utf-8?x?a?=", "=?utf-8?x?a?="},
        // Failures give the input back unchanged.
        {"=?utf-8?q?=FF?=", "=?utf-8?q?=FF?="},
        {"=?x-nosuch?q?a?=", "=?x-nosuch?q?a?="},
        {"=??q?a?=", "=??q?a?="},
        {"=?utf-8?b?Q?=", "=?utf-8?b?Q?="},
        {"=?utf-8?b?QUJDR?=", "=?utf-8?b?QUJDR?="},
        {"\u00e4 =?utf-8?q?x?=", "\u00e4 =?utf-8?q?x?="},
        {"=?utf-8?q?\u00e4?=", "=?utf-8?q?\u00e4?="},
        {"=?\u00e4?q?a?=", "=?\u00e4?q?a?="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(header_to_text(c.input), c.expected) << c.input;
    }
}

// Japanese mail splits a subject or a name into ISO-2022-JP words, each ending by switching back
// to ASCII; joined, they decode as one text, as CPython's email package shows them.
TEST(HeaderToText, AdjacentIso2022JpWords) {
    const Case cases[] = {
        {"=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?= =?ISO-2022-JP?B?GyRCJWEhPCVrGyhC?=", "テストメール"},
        {"Re: =?ISO-2022-JP?B?GyRCMX5KZz1xTmAbKEI=?=\r\n =?ISO-2022-JP?B?GyRCJE5Bd0lVGyhC?= (2)",
         "Re: 応募書類の送付 (2)"},
        // A word of ASCII alone keeps the switch back before it.
        {"=?ISO-2022-JP?B?GyRCMX5KZxsoQg==?= =?ISO-2022-JP?B?QUJD?= "
         "=?ISO-2022-JP?B?GyRCPXFOYBsoQg==?=",
         "応募ABC書類"},
        {"=?ISO-2022-JP?B?GyRCOzNFRBsoQg==?= =?ISO-2022-JP?B?GyRCQkBPOhsoQg==?= "
         "<taro@example.jp>",
         "山田太郎 <taro@example.jp>"},
        {"=?iso-2022-jp?Q?=1B$B%F%9%H=1B(B?= =?iso-2022-jp?Q?=1B$B%a!<%k=1B(B?=", "テストメール"},
        {"=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?==?ISO-2022-JP?B?GyRCJWEhPCVrGyhC?=", "テストメール"},
        {"=?ISO-2022-JP?B?GyRCN29MPhsoQg==?=", "件名"},
        // Only between words of that charset: in other charsets the bytes stay as they are.
        {"=?utf-8?q?a=1B(B?= =?utf-8?q?=1B$Bb?=", "a(B$Bb"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(header_to_text(c.input), c.expected) << c.input;
    }
}

TEST(HeaderToText, FailureIsVisibleThroughDecodeEncodedWords) {
    EXPECT_FALSE(decode_encoded_words("=?utf-8?q?=FF?=").has_value());
    EXPECT_EQ(decode_encoded_words("plain"), "plain");
}

TEST(HeaderBytesToText, NonAsciiBytesAreReplacedAndNotDecoded) {
    const Case cases[] = {
        {"=?utf-8?q?a?= \xe4", "=?utf-8?q?a?= \ufffd"},
        {"caf\xc3\xa9", "caf\ufffd\ufffd"},
        {"=?utf-8?q?a?= b", "a b"},
        {"plain", "plain"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(header_bytes_to_text(c.input), c.expected) << c.input;
    }
}

}  // namespace
}  // namespace tessivo::mime
