/*
 * Tests the writer side. fold_header breaks a header value into lines of at most a given length,
 * leaving the name out of the result and returning nothing when a line would read as a new header.
 * flatten_message writes a whole message tree as text with LF line ends. Leaf messages carry Bytes
 * and containers carry Parts, and the helpers below build both from name and value pairs.
 */
#include "mime/generator.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessivo::mime {
namespace {

TEST(FoldHeader, LinesOfAtMostTheMaximum) {
    const std::string word(100, 'w');
    const std::string boundary = "boundary=\"" + std::string(36, 'b') + "\";";
    const std::string content_type =
        "multipart/mixed; " + boundary + " charset=utf-8; format=flowed";
    // These lengths fix the arithmetic of the Content-Type case. Its second line is a blank, the
    // 48-byte boundary, " charset=utf-8;" (15) and " format=flowed" (14), which totals 78, exactly
    // the limit.
    ASSERT_EQ(boundary.size(), 48u);
    ASSERT_EQ(content_type.size(), 94u);
    struct Case {
        std::string name, value;
        size_t max;
        std::optional<std::string> folded;
    };
    // The name, its colon and a blank count toward the first line. With max 15, "Subject: one two"
    // is 16 bytes, so the break falls after one, and " two three four" fills exactly 15. Stored CR
    // LF pairs come out as LF. A vertical tab counts as a line break, so "b: c" starts a line with
    // no leading blank and folding fails.
    const Case cases[] = {
        {"Subject", "Hello world", 78, "Hello world"},
        // An unbreakable word leaves the first line to the name alone.
        {"Subject", word, 78, "\n " + word},
        // ";" is preferred over later blanks; a line of exactly the maximum stays.
        {"Content-Type", content_type, 78,
         "multipart/mixed;\n " + boundary + " charset=utf-8; format=flowed"},
        // Stored line breaks are kept; the trailing blank of a continued line is dropped.
        {"X", "a\r\n b ", 78, "a\n b"},
        {"X", "a ", 78, "a "},
        {"X", "", 78, ""},
        {"X", "a,b c", 5, "\n a,b\n c"},
        {"Subject", "one two three four", 15, "one\n two three four"},
        // 0: never folded, only the stored breaks remain.
        {"Subject", word + " " + word + "\r\n\t" + word, 0, word + " " + word + "\n\t" + word},
        // A continuation line of white space alone joins the line before it; one blank vanishes.
        {"X", "a\r\n \t\r\n b", 78, "a \t\n b"},
        {"X", "a\r\n\x1f\r\n b", 78, "a\x1f\n b"},
        {"X", "a\r\n \r\n b", 78, "a\n b"},
        // A line that would read as a header of its own.
        {"X",
         "a\x0b"
         "b: c",
         78, std::nullopt},
        {"X", "a\r\n b:c", 78, "a\n b:c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fold_header(c.name, c.value, c.max), c.folded) << c.value;
    }
}

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

std::vector<HeaderField> header_fields(const Fields& fields) {
    std::vector<HeaderField> headers;
    for (const auto& [name, value] : fields) headers.push_back({name, Bytes(value)});
    return headers;
}

Message leaf(const Fields& fields, std::string_view body) {
    Message m;
    m.headers = header_fields(fields);
    m.payload = Bytes(body);
    return m;
}

// A container keeps child messages in payload instead of bytes. Which of the two a message holds,
// together with its type, decides how flatten_message writes the body.
Message container(const Fields& fields, Parts parts) {
    Message m;
    m.headers = header_fields(fields);
    m.payload = std::move(parts);
    return m;
}

TEST(FlattenMessage, HeadersAndTextBodies) {
    // With no headers the output starts with the blank line that ends the header block. CR LF, a
    // lone CR and a lone LF in a text body all become LF.
    EXPECT_EQ(flatten_message(leaf({}, "x"), 78), "\nx");
    EXPECT_EQ(flatten_message(leaf({{"Subject", "s"}}, "a\r\nb\rc\nd"), 78),
              "Subject: s\n\na\nb\nc\nd");
    Message empty;
    EXPECT_EQ(flatten_message(empty, 78), "\n");
    // 8-bit values are written as stored, unfolded, their CR LF included.
    const std::string long_8bit = "\xc3\xa9" + std::string(90, 'x') + "\r\n y";
    EXPECT_EQ(flatten_message(leaf({{"Subject", long_8bit}}, ""), 78),
              "Subject: " + long_8bit + "\n\n");
    EXPECT_EQ(flatten_message(leaf({{"X",
                                     "a\x0b"
                                     "b: c"}},
                                   ""),
                              78),
              std::nullopt);
}

TEST(FlattenMessage, Multipart) {
    const Message one = leaf({{"Content-Type", "text/plain"}}, "one\n");
    const Message two = leaf({}, "two");
    Message m = container({{"Content-Type", "multipart/mixed; boundary=B"}}, {one, two});
    // Each part follows a --B line, and the newline before every delimiter belongs to the
    // delimiter, which is why the body "one\n" is followed by a blank line before the next --B. An
    // empty preamble adds one line before the first delimiter where an unset one adds none. The
    // epilogue follows the closing --B-- with its CR LF turned into LF.
    EXPECT_EQ(flatten_message(m, 78),
              "Content-Type: multipart/mixed; boundary=B\n\n--B\nContent-Type: text/plain\n\none\n"
              "\n--B\n\ntwo\n--B--\n");
    m.set_preamble(Bytes(""));
    m.set_epilogue(Bytes("end\r\n"));
    EXPECT_EQ(flatten_message(m, 78),
              "Content-Type: multipart/mixed; boundary=B\n\n\n--B\nContent-Type: text/plain\n\n"
              "one\n\n--B\n\ntwo\n--B--\nend\n");

    // Without a usable boundary the fixed one stands in the body; the header stays as stored.
    for (std::string_view type : {"multipart/mixed", "multipart/mixed; boundary=\"\""}) {
        const Message unnamed = container({{"Content-Type", type}}, {two});
        EXPECT_EQ(flatten_message(unnamed, 78),
                  "Content-Type: " + std::string(type) +
                      "\n\n--===============0000000000000000000==\n\ntwo\n"
                      "--===============0000000000000000000==--\n");
    }
    // A body that could not be split is written unchanged.
    Message raw = leaf({{"Content-Type", "multipart/mixed; boundary=B"}}, "x\r\ny");
    raw.set_epilogue(Bytes(""));
    EXPECT_EQ(flatten_message(raw, 78), "Content-Type: multipart/mixed; boundary=B\n\nx\r\ny");
}

TEST(FlattenMessage, SignedPartsAreNotRefolded) {
    const std::string long_value = std::string(50, 'a') + " " + std::string(50, 'b');
    const Message inner = container({{"Content-Type", "multipart/mixed; boundary=I"}},
                                    {leaf({{"X-Long", long_value}}, "body")});
    const Message signed_message = container(
        {{"Content-Type", "multipart/signed; boundary=S"}, {"X-Top", long_value}}, {inner});
    // Only the top header block is folded. X-Top breaks between its two 50-letter words, while
    // X-Long inside the signed part, even one level deeper, is written as stored.
    EXPECT_EQ(flatten_message(signed_message, 78),
              "Content-Type: multipart/signed; boundary=S\nX-Top: " + std::string(50, 'a') + "\n " +
                  std::string(50, 'b') +
                  "\n\n--S\nContent-Type: multipart/mixed; boundary=I\n\n--I\nX-Long: " +
                  long_value + "\n\nbody\n--I--\n\n--S--\n");
}

TEST(FlattenMessage, MessageParts) {
    const Message first = leaf({{"Subject", "1"}}, "a");
    const Message second = leaf({{"Subject", "2"}}, "b");
    // message/rfc822 writes only its first part. With no parts, or with a leaf body of \xff, the
    // result is empty, while the raw bytes x\r\ny are copied with their CR LF kept.
    EXPECT_EQ(flatten_message(container({{"Content-Type", "message/rfc822"}}, {first, second}), 78),
              "Content-Type: message/rfc822\n\nSubject: 1\n\na");
    EXPECT_EQ(flatten_message(container({{"Content-Type", "message/rfc822"}}, {}), 78),
              std::nullopt);
    EXPECT_EQ(flatten_message(leaf({{"Content-Type", "message/rfc822"}}, "x\r\ny"), 78),
              "Content-Type: message/rfc822\n\nx\r\ny");
    EXPECT_EQ(flatten_message(leaf({{"Content-Type", "message/rfc822"}}, "\xff"), 78),
              std::nullopt);
    // A message whose payload was never set also fails for this type.
    Message nothing;
    nothing.headers = header_fields({{"Content-Type", "message/rfc822"}});
    EXPECT_EQ(flatten_message(nothing, 78), std::nullopt);

    const Message report = container({{"Content-Type", "message/delivery-status"}},
                                     {leaf({{"A", "1"}}, ""), leaf({{"B", "2"}}, "")});
    // delivery-status writes each part's header block followed by a blank line, and as a leaf it
    // fails.
    EXPECT_EQ(flatten_message(report, 78),
              "Content-Type: message/delivery-status\n\nA: 1\n\nB: 2\n");
    EXPECT_EQ(flatten_message(leaf({{"Content-Type", "message/delivery-status"}}, ""), 78),
              std::nullopt);
    // A leaf type that holds parts cannot be written.
    EXPECT_EQ(flatten_message(container({}, {first}), 78), std::nullopt);
}

}  // namespace
}  // namespace tessivo::mime
