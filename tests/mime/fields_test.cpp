/*
 * Tests the header field helpers. content_param finds one parameter of a named header, joining RFC
 * 2231 pieces, and returns either a plain value or an Rfc2231Param. That Rfc2231Param's text still
 * holds the percent-decoded bytes, one per character, which decode_param_value then reads in the
 * given charset. The other tests cover quote stripping, splitting a header into its main value and
 * parameters, the content type, charset and disposition getters, header removal and Latin-1
 * percent decoding.
 */
#include "mime/fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivo::mime {
namespace {

std::vector<HeaderField> one_header(std::string_view name, std::string_view value) {
    return {{name, Bytes(value)}};
}

// Builds the expected Rfc2231Param. An empty optional means no charset or language was given at
// all, which differs from the empty strings produced by two ticks with nothing between them.
ParamValue rfc(std::optional<std::string> charset, std::optional<std::string> language,
               std::string text) {
    return Rfc2231Param{std::move(charset), std::move(language), std::move(text)};
}

TEST(ContentParam, ReadsPlainQuotedAndRfc2231Parameters) {
    struct Case {
        std::string_view value;
        std::string_view param;
        std::optional<ParamValue> expected;
        std::string_view decoded;  // decode_param_value of the result
    };
    // Parameter names match without case, so FileName finds filename. In the utf-8 case the bytes
    // C3 and A9 are stored as the characters U+00C3 and U+00A9, and decoding them as UTF-8 gives
    // é. An unknown charset such as x-nosuch still decodes abc unchanged. The first segment is
    // looked up as a name too, so text/plain asked for as a parameter gives an empty value, like
    // the bare x.
    const Case cases[] = {
        // The quote count keeps a ";" inside a quoted value.
        {"attachment; filename=\"a;b\"", "filename", PlainParam{"a;b"}, "a;b"},
        // Without a main value the first pair is a parameter of its own.
        {"name=foo", "name", PlainParam{"foo"}, "foo"},
        {"a; FileName=\"q\\\"x\"", "filename", PlainParam{"q\"x"}, "q\"x"},
        {"a; x = \" spaced \" ", "x", PlainParam{" spaced "}, " spaced "},
        {"a; x=<angle>", "x", PlainParam{"angle"}, "angle"},
        {"a;;x=1;", "x", PlainParam{"1"}, "1"},
        {"a; x", "x", PlainParam{""}, ""},
        {"a; x", "", std::nullopt, ""},
        {"a; x=1", "y", std::nullopt, ""},
        {"text/plain", "text/plain", PlainParam{""}, ""},
        // An unterminated quote runs to the end of the header.
        {"a; filename=\"unterminated; x=y", "filename", PlainParam{"\"unterminated; x=y"},
         "\"unterminated; x=y"},
        {"a; filename=\"unterminated; x=y", "x", std::nullopt, ""},
        {"a; b=\"q\\\\\\\\z\"", "b", PlainParam{"q\\\\z"}, "q\\\\z"},
        {"attachment; filename*=utf-8''%C3%A9t%C3%A9.pdf", "filename",
         rfc("utf-8", "", "\u00c3\u00a9t\u00c3\u00a9.pdf"), "\u00e9t\u00e9.pdf"},
        {"a; filename*0=a; filename*1=b", "filename", PlainParam{"ab"}, "ab"},
        {"a; filename*1=b; filename*0=a", "filename", PlainParam{"ab"}, "ab"},
        // With a numbered piece 0 the unnumbered one is dropped (and its encoded mark with
        // it); without, it counts as 0.
        {"a; filename*=x; filename*0=a; filename*1=b", "filename", PlainParam{"ab"}, "ab"},
        {"a; filename*=x; filename*1=b", "filename", rfc({}, {}, "xb"), "xb"},
        // A plain parameter wins over an RFC 2231 one of the same name.
        {"a; filename=plain.pdf; filename*=utf-8''x.pdf", "filename", PlainParam{"plain.pdf"},
         "plain.pdf"},
        {"a; filename*=x-nosuch''abc", "filename", rfc("x-nosuch", "", "abc"), "abc"},
        {"a; filename*=''abc", "filename", rfc("", "", "abc"), "abc"},
        {"a; filename*0*=utf-8''%C3; filename*1*=%A9", "filename", rfc("utf-8", "", "\u00c3\u00a9"),
         "\u00e9"},
        // Only encoded pieces are percent-decoded.
        {"a; filename*0*=utf-8'en'a; filename*1=%41", "filename", rfc("utf-8", "en", "a%41"),
         "a%41"},
        {"a; filename*=no-ticks%41", "filename", rfc({}, {}, "no-ticksA"), "no-ticksA"},
        {"a; b*=\"q\\\\z\"", "b", rfc({}, {}, "q\\z"), "q\\z"},
        {"a; b*=utf-8'x", "b", rfc({}, {}, "utf-8'x"), "utf-8'x"},
        // No charset: us-ascii, replacing.
        {"a; b*=%e9", "b", rfc({}, {}, "\u00e9"), "\ufffd"},
        {"a; b*=x'y'%41", "b", rfc("x", "y", "A"), "A"},
        // Digits too large for 64 bits read as an unnumbered piece.
        {"a; x*99999999999999999999=z", "x", PlainParam{"z"}, "z"},
        {"a; x*99999999999999999999*=z; x*0*=y", "x", rfc({}, {}, "y"), "y"},
        {"a; x*1a=z", "x*1a", PlainParam{"z"}, "z"},
    };
    for (const Case& c : cases) {
        auto headers = one_header("Content-Disposition", c.value);
        // The header is stored as Content-Disposition but looked up as content-disposition, so the
        // header name match ignores case as well.
        std::optional<ParamValue> got = content_param(headers, c.param, "content-disposition");
        EXPECT_EQ(got, c.expected) << c.value << " / " << c.param;
        if (got) {
            EXPECT_EQ(decode_param_value(*got), c.decoded) << c.value;
        }
    }
    // An empty header list gives no value rather than an error.
    EXPECT_EQ(content_param({}, "filename", "content-disposition"), std::nullopt);
}

TEST(ContentParam, NonAsciiHeaderBytesAreReplacementCharacters) {
    // Each byte of the two-byte UTF-8 é becomes its own U+FFFD, so the name holds two replacement
    // characters.
    auto headers = one_header("Content-Type", "text/plain; name=\"caf\xc3\xa9.txt\"");
    EXPECT_EQ(content_param(headers, "name", "content-type"),
              ParamValue(PlainParam{"caf\ufffd\ufffd.txt"}));
}

TEST(Unquote, StripsQuotesAndAngleBrackets) {
    // Quotes or angle brackets come off only when both ends are present, and a lone opening
    // character is returned unchanged. Inside quotes a backslash keeps the next character, so an
    // escaped quote or backslash survives as one character.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\"a\\\"b\"", "a\"b"}, {"\"a\\\\b\"", "a\\b"},
        {"<x>", "x"},           {"\"", "\""},
        {"\"\"", ""},           {"<", "<"},
        {"\"a", "\"a"},         {"\"\\\\\\\"\"", "\\\""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(unquote(in), out) << in;
}

TEST(SplitHeaderParams, CutsAtTheFirstSemicolonEvenInQuotes) {
    // Blanks around both halves are trimmed. Without a semicolon, params is empty rather than an
    // empty string.
    SplitParams split = split_header_params(" attachment; filename=\"a;b\" ");
    EXPECT_EQ(split.value, "attachment");
    EXPECT_EQ(split.params, "filename=\"a;b\"");
    split = split_header_params(" inline ");
    EXPECT_EQ(split.value, "inline");
    EXPECT_EQ(split.params, std::nullopt);
}

// The first Content-Type counts and its name ignores case. A value without exactly one slash, or
// an empty one, falls back to text/plain. A part with the digest default and no header reads as
// message/rfc822.
TEST(ContentType, LowerCasesAndFallsBack) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"TEXT/HTML; charset=x", "text/html"},
        {" Multipart/Mixed ", "multipart/mixed"},
        {"text", "text/plain"},
        {"a/b/c", "text/plain"},
        {"", "text/plain"},
        {"image/PNG;name=x", "image/png"},
    };
    for (auto [value, expected] : cases) {
        Message m;
        m.headers = one_header("content-TYPE", value);
        EXPECT_EQ(content_type(m), expected) << value;
    }
    Message digest_part;
    digest_part.set_digest_default(true);
    EXPECT_EQ(content_type(digest_part), "message/rfc822");
    EXPECT_EQ(content_maintype(digest_part), "message");
    EXPECT_EQ(content_type(Message{}), "text/plain");

    Message two;
    two.headers = {{"Content-Type", Bytes("image/gif")}, {"Content-Type", Bytes("text/html")}};
    EXPECT_EQ(content_type(two), "image/gif");
    EXPECT_EQ(content_maintype(two), "image");
}

TEST(ContentCharset, IsAsciiLowerCaseOrNone) {
    // A charset with non-ASCII characters gives none rather than a lower-cased guess. For
    // charset*, an unknown or empty charset leaves the text undecoded, and that text is then
    // lower-cased.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"text/plain; charset=\"UTF-8\"", "utf-8"},
        {"text/plain; charset=ISO-8859-1", "iso-8859-1"},
        {"text/plain", std::nullopt},
        {"text/plain; charset=\"utf-8\xc3\xa9\"", std::nullopt},
        {"text/plain; charset*=us-ascii''UTF-8", "utf-8"},
        // Strict decoding of a non-ASCII byte fails, so the undecoded text decides.
        {"text/plain; charset*=us-ascii''%E9", std::nullopt},
        {"text/plain; charset*=x-nosuch''KOI8-R", "koi8-r"},
        {"text/plain; charset*=''Big5", "big5"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(content_charset(one_header("Content-Type", value)), expected) << value;
    }
}

TEST(ContentDisposition, IsTheLowerCasedMainValue) {
    // Only the main value before the first semicolon is trimmed and lower-cased; its parameters
    // play no part.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"inline", "inline"},
        {"Attachment", "attachment"},
        {" attachment ; x", "attachment"},
        {"attachment;filename=a.pdf", "attachment"},
    };
    for (auto [value, expected] : cases) {
        EXPECT_EQ(content_disposition(one_header("Content-Disposition", value)), expected);
    }
    EXPECT_EQ(content_disposition({}), std::nullopt);
}

TEST(RemoveHeaders, RemovesEveryFieldOfTheNameOnly) {
    std::vector<HeaderField> headers = {
        {"X-Mozilla-Status", Bytes("0001")},
        {"Subject", Bytes("s")},
        {"X-Mozilla-Status2", Bytes("0")},
        {"x-mozilla-status", Bytes("0002")},
    };
    // The match ignores case but needs the whole name, so X-Mozilla-Status2 stays, and the
    // remaining fields keep their order.
    remove_headers(headers, "x-mozilla-status");
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].name, "Subject");
    EXPECT_EQ(headers[1].name, "X-Mozilla-Status2");
}

TEST(PercentDecodeLatin1, DecodesHexPairsOnly) {
    std::string out = "x";
    // Output is appended to out instead of replacing it. %e9 becomes U+00E9 written as UTF-8,
    // while %4 with one digit, %zz and a final % are copied literally.
    percent_decode_latin1("%41%e9%4%zz%", out);
    EXPECT_EQ(out, "xA\u00e9%4%zz%");
}

}  // namespace
}  // namespace tessivo::mime
