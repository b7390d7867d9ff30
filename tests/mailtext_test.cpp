/*
 * Tests the text normalisation used for mail: collapsing whitespace, decoding headers and text,
 * decoding parts by charset, and extracting body text from parsed messages. Whitespace collapsing
 * is checked on fixed cases. It is also compared on thousands of random texts with
 * collapse_slowly, a character-by-character reference, and normalize_text must match that
 * reference with trimming. Messages are written as raw text, parsed with mime::parse_message and
 * passed to message_body_text through body_of.
 */
#include "mailtext.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mime/parser.hpp"
#include "pystr.hpp"

namespace tessivo {
namespace {

TEST(CollapseWhitespace, EveryRunBecomesOneBlankEndsKept) {
    EXPECT_EQ(collapse_whitespace(" a \t b "), " a b ");
    EXPECT_EQ(collapse_whitespace(""), "");
    EXPECT_EQ(collapse_whitespace("\n"), " ");
    // Ideographic space, no-break space, the unit separator 0x1f and NEL all count as whitespace
    // in the pystr sense, and a run that mixes them still becomes one blank.
    EXPECT_EQ(collapse_whitespace("a\u3000\u00a0\x1f\u0085b"), "a b");
    EXPECT_EQ(collapse_whitespace("a\u200bb"), "a\u200bb");  // not whitespace
    // Multi-byte letters on either side of a run are kept byte for byte.
    EXPECT_EQ(collapse_whitespace("\u00e9  \u00e9"), "\u00e9 \u00e9");
}

// Character by character, the plain way: the yardstick for the block-wise collapse. With `trim`
// the blanks at both ends are dropped.
std::string collapse_slowly(std::string_view text, bool trim) {
    std::string out;
    bool in_run = false;
    // next_char advances pos itself, so the loop header has no increment; start records where the
    // current character began so it can be copied whole.
    for (size_t pos = 0; pos < text.size();) {
        const size_t start = pos;
        // A whitespace character only marks the run. The blank is written when the next
        // non-whitespace character arrives, so a run at the very end is handled after the loop.
        if (pystr::is_py_whitespace(pystr::next_char(text, pos))) {
            in_run = true;
            continue;
        }
        // With trim, a run before any output writes nothing: "  x" gives "x" with trim and " x"
        // without.
        if (in_run && !(trim && out.empty())) out += ' ';
        in_run = false;
        out.append(text.substr(start, pos - start));
    }
    // A run still open here is the trailing one. It is kept as one blank unless trimming.
    if (in_run && !trim) out += ' ';
    return out;
}

// Long texts put every kind of whitespace, lone blanks and multi-byte characters at every
// position of a sixteen-byte block, at the ends and next to each other.
TEST(CollapseWhitespace, LongTextsAgreeWithCharacterByCharacter) {
    const std::vector<std::string> pieces = {"word",
                                             "x",
                                             " ",
                                             " ",
                                             " ",
                                             "  ",
                                             "\n",
                                             "\r\n",
                                             "\t",
                                             "\x1c",
                                             "\x1f",
                                             "\u0085",
                                             "\u00a0",
                                             "\u1680",
                                             "\u2000",
                                             "\u200a",
                                             "\u200b",
                                             "\u2028",
                                             "\u202f",
                                             "\u205f",
                                             "\u3000",
                                             "\u00e9",
                                             "\u00c2",
                                             "\u20ac",
                                             "\u3001",
                                             "\U0001F600",
                                             "\xc2",
                                             "\xe2\x80",
                                             "0123456789abcdef"};
    // A fixed seed makes every run identical, so a failure can be reproduced from the printed
    // text.
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // count can be zero, so the empty text is among the inputs; the maximum is 39 pieces.
        const size_t count = random() % 40;
        for (size_t i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
        ASSERT_EQ(collapse_whitespace(text), collapse_slowly(text, false))
            << testing::PrintToString(text);
        // No piece contains "=?" or "&", so normalize_text has nothing to decode and must equal
        // the trimmed collapse.
        ASSERT_EQ(normalize_text(text), collapse_slowly(text, true))
            << testing::PrintToString(text);
    }
}

TEST(NormalizeText, DecodesCollapsesAndTrims) {
    // Only whitespace: collapsing leaves one blank, and trimming removes it.
    EXPECT_EQ(normalize_text(" \t\r\n\u3000 "), "");
    EXPECT_EQ(normalize_text("  x \n\n y  "), "x y");
    // A Q-encoded word is decoded: =C3=A9 are the two UTF-8 bytes of the accented letter.
    EXPECT_EQ(normalize_text("=?utf-8?q?caf=C3=A9?="), "caf\u00e9");
    EXPECT_EQ(normalize_text("A &amp; B&nbsp;&nbsp;C"), "A & B C");  // nbsp is whitespace
    // Numeric entities are decoded before collapsing, so &#32; and &#10; become whitespace and are
    // then trimmed away.
    EXPECT_EQ(normalize_text("&#32;x&#10;"), "x");
}

TEST(NormalizeText, RawBytesWithHighBytesAreNotDecoded) {
    // Raw ASCII bytes are decoded like text, encoded words included.
    EXPECT_EQ(normalize_header_value(mime::Bytes("=?utf-8?q?caf=C3=A9?=")), "caf\u00e9");
    // Once a byte above 0x7f appears, the encoded word is left as written and the stray byte
    // becomes a replacement character.
    EXPECT_EQ(normalize_header_value(mime::Bytes("Caf\xe9 =?utf-8?q?x?=")),
              "Caf\ufffd =?utf-8?q?x?=");
    // A folded header (CR LF then tab) unfolds into one blank, and both ends are trimmed.
    EXPECT_EQ(normalize_header_value(mime::Bytes("  Job\r\n\tApplication  ")), "Job Application");
}

// Builds a header list holding only a Content-Type field with the given value.
std::vector<mime::HeaderField> content_type(std::string_view value) {
    return {mime::HeaderField{"Content-Type", mime::Bytes(value)}};
}

TEST(DecodeTextPart, DecodesByCharsetWithReplacement) {
    // With no headers the part is read as UTF-8, and an invalid byte becomes a replacement
    // character instead of causing a failure.
    EXPECT_EQ(decode_text_part({}, "caf\xc3\xa9 \xff"), "caf\u00e9 \ufffd");
    EXPECT_EQ(decode_text_part(content_type("text/plain; charset=ISO-8859-1"), "\xe9"), "\u00e9");
    // The charset parameter may be quoted. Byte 0x80 becomes the euro sign under windows-1252.
    EXPECT_EQ(decode_text_part(content_type("text/plain; charset=\"windows-1252\""), "\x80"),
              "\u20ac");
    // An unknown charset gives nullopt rather than a guessed decoding.
    EXPECT_EQ(decode_text_part(content_type("text/plain; charset=x-no-such"), "abc"), std::nullopt);
    // A Content-Type without a charset parameter uses the default decoding.
    EXPECT_EQ(decode_text_part(content_type("text/plain"), "abc"), "abc");
}

// Parses the raw text and returns its body text. A parse failure fails the test and returns an
// empty string.
std::string body_of(const std::string& raw) {
    auto message = mime::parse_message(raw, false);
    EXPECT_TRUE(message.has_value());
    return message ? message_body_text(*message) : std::string();
}

TEST(MessageBodyText, BothAlternativesContribute) {
    // Both alternatives are read, joined by one blank, with the HTML tags stripped.
    EXPECT_EQ(body_of("Content-Type: multipart/alternative; boundary=B\n\n"
                      "--B\nContent-Type: text/plain\n\nHello   plain\n"
                      "--B\nContent-Type: text/html\n\n<p>Hello <b>html</b></p>\n"
                      "--B--\n"),
              "Hello plain Hello html");
}

TEST(MessageBodyText, OnlyReadableTextPartsThatAreNotAttachments) {
    // Only three of the seven parts contribute: the quoted-printable UTF-8 part, the text of the
    // enclosed message/rfc822 (its TEXT/PLAIN type matched regardless of case, its entity
    // decoded), and the inline part. The attachment, the unknown charset, text/csv and the binary
    // part are skipped.
    EXPECT_EQ(body_of("Content-Type: multipart/mixed; boundary=B\n\n"
                      "--B\nContent-Type: text/plain; charset=utf-8\n"
                      "Content-Transfer-Encoding: quoted-printable\n\ncaf=C3=A9\n"
                      "--B\nContent-Type: text/plain\nContent-Disposition: attachment\n\nfile\n"
                      "--B\nContent-Type: text/plain; charset=x-unknown\n\nunknown\n"
                      "--B\nContent-Type: text/csv\n\ncsv\n"
                      "--B\nContent-Type: application/octet-stream\n\nbinary\n"
                      "--B\nContent-Type: message/rfc822\n\n"
                      "Subject: inner\nContent-Type: TEXT/PLAIN\n\ninner &amp; text\n"
                      "--B\nContent-Type: text/plain\nContent-Disposition: inline\n\nend\n"
                      "--B--\n"),
              "caf\u00e9 inner & text end");
}

TEST(MessageBodyText, SinglePartOfAnyTypeContributes) {
    // A message that is not multipart is read whatever its type or disposition, unlike a part
    // inside multipart/mixed.
    EXPECT_EQ(body_of("Content-Type: application/octet-stream\n\nraw words\n"), "raw words");
    // The style element's content is dropped, and separate paragraphs are divided by one blank.
    EXPECT_EQ(body_of("Content-Type: text/html\n\n<style>x{}</style><p>a</p><p>b</p>"), "a b");
    EXPECT_EQ(body_of("Content-Disposition: attachment\n\nstill read\n"), "still read");
    // A base64 body split over two lines is joined before decoding.
    EXPECT_EQ(body_of("Content-Transfer-Encoding: base64\n\nSGVs\nbG8=\n"), "Hello");
    // Encoded words are decoded in a body as well as in headers.
    EXPECT_EQ(body_of("Subject: x\n\n=?utf-8?q?caf=C3=A9?=\n"), "caf\u00e9");
    EXPECT_EQ(body_of("Subject: x\n\n"), "");
    // Both an empty body and a body in an unknown charset give an empty string.
    EXPECT_EQ(body_of("Content-Type: text/plain; charset=x-unknown\n\nnothing\n"), "");
}

}  // namespace
}  // namespace tessivo
