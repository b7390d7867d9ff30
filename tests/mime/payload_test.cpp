/*
 * Tests how a leaf part's body is decoded according to its Content-Transfer-Encoding, how the
 * decoded size is counted to match, and how the parts of a message are walked. Each table row
 * builds a leaf with leaf(). It then checks decoded_payload against the expected bytes and
 * decoded_payload_size against their length, so the two functions must agree on every input.
 * Messages built by parse_message show two more things: an unencoded body points into the input
 * buffer itself, and walk_parts lists containers before their parts, depth first.
 */
#include "mime/payload.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mime/fields.hpp"
#include "mime/parser.hpp"

namespace tessivo::mime {
namespace {

// Builds a part with a single header and a byte payload. When cte is empty no
// Content-Transfer-Encoding header is added at all, so the body is used unchanged.
Message leaf(std::optional<std::string_view> cte, std::string_view body) {
    Message m;
    if (cte) m.headers.push_back({"Content-Transfer-Encoding", Bytes(*cte)});
    m.payload = Bytes(body);
    return m;
}

TEST(DecodedPayload, DecodesByTransferEncoding) {
    struct Case {
        std::optional<std::string_view> cte;
        std::string_view body;
        std::string_view expected;
    };
    // The encoding token is matched regardless of case and surrounding spaces, as the " Base64 "
    // and "QUOTED-PRINTABLE" rows show. An unknown token such as "base-64" leaves the body
    // untouched. Quoted-printable drops the soft break "=\r\n" and keeps "_" as it is.
    const Case cases[] = {
        {std::nullopt, "as is\r\n", "as is\r\n"},
        {"7bit", "=41", "=41"},
        {" Base64 ", "SGVs\r\nbG8=\r\n", "Hello"},
        {"base-64", "SGVs\r\nbG8=\r\n", "SGVs\r\nbG8=\r\n"},
        {"base64", "QQ", "A"},
        {"quoted-printable", "a=3Db=\r\nc_d", "a=bc_d"},
        {"QUOTED-PRINTABLE", "caf=C3=A9", "caf\xc3\xa9"},
        {"x-uuencode", "begin 644 a.txt\n#86)C\n`\nend\n", "abc"},
        {"uue", "junk\nbegin 644 f\n#86)C\n`\nend\n", "abc"},
        {"x-uue", "begin 0o644 f\n#86)C\n", "abc"},
        // A mode that is not octal: no begin line, so the raw body.
        {"uuencode", "begin 9x a.txt\n#86)C\n`\nend\n", "begin 9x a.txt\n#86)C\n`\nend\n"},
        // An empty line before "end" breaks the file.
        {"uuencode", "begin 644 f\n#86)C\n\nend\n", "begin 644 f\n#86)C\n\nend\n"},
        // More characters than the count byte announces: retried with the announced length.
        {"uuencode", "begin 644 f\n#86)C!!!\n end \n#86)C\n", "abc"},
        {"uuencode", "begin 644 f\n#86)C{\nend\n", "abc"},
        {"uuencode", "begin 644 f\n#8{)C\nend\n", "begin 644 f\n#8{)C\nend\n"},
    };
    for (const Case& c : cases) {
        std::optional<Bytes> got = decoded_payload(leaf(c.cte, c.body));
        ASSERT_TRUE(got) << c.body;
        EXPECT_EQ(got->view(), c.expected) << c.cte.value_or("(none)") << " " << c.body;
        // The size is asked of a second, freshly built leaf and must equal the decoded length, for
        // example 5 for the base64 row that yields "Hello".
        EXPECT_EQ(decoded_payload_size(leaf(c.cte, c.body)), c.expected.size()) << c.body;
    }
}

// The size of a base64 body is counted without decoding it: it must be the decoded size for
// every shape of body, padding repairs and stray bytes included.
TEST(DecodedPayloadSize, Base64CountedAsDecoded) {
    const std::string_view pieces[] = {
        "QUJD", "QQ", "Q", "=", "==", "*", " ", "\r\n", "\n", "\r", "SGVsbG8gd29ybGQ",
        "/+9z", "-",  "A"};
    // A fixed seed makes every run build the same 5000 bodies, so a failing body printed by the
    // assertion can be reproduced.
    std::mt19937 random(20480);
    for (int round = 0; round < 5000; ++round) {
        std::string body;
        // Between 0 and 23 pieces per body; a count of 0 gives an empty body, which must count as
        // 0 bytes.
        const size_t count = random() % 24;
        for (size_t i = 0; i < count; ++i) body += pieces[random() % std::size(pieces)];
        const Message part = leaf("base64", body);
        ASSERT_EQ(decoded_payload_size(part), decoded_payload(part)->size()) << body;
    }
    // A default Message has no payload, so there is no size to report.
    EXPECT_EQ(decoded_payload_size(Message{}), std::nullopt);
}

TEST(DecodedPayload, NoneForContainersAndEmptyParts) {
    Message empty;
    EXPECT_EQ(decoded_payload(empty), std::nullopt);
    Message container;
    container.payload = Parts{leaf(std::nullopt, "x")};
    // A payload holding a list of parts is a container, which has no body of its own to decode.
    EXPECT_EQ(decoded_payload(container), std::nullopt);
}

TEST(DecodedPayload, UndecodedBodyIsTheParsedBytesThemselves) {
    std::string input = "Subject: x\r\n\r\nbody";
    std::expected<Message, ParseError> m = parse_message(input, false);
    ASSERT_TRUE(m);
    std::optional<Bytes> body = decoded_payload(*m);
    ASSERT_TRUE(body);
    // Addresses are compared, not contents: the returned bytes point at the body inside input, so
    // input has to stay alive while the result is used.
    EXPECT_EQ(body->view().data(), input.data() + input.find("body"));
}

TEST(WalkParts, ListsContainersBeforeTheirPartsDepthFirst) {
    std::string input =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\none\r\n"
        "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ntwo\r\n"
        "--b\r\nContent-Type: text/html\r\n\r\nthree\r\n--b--\r\n";
    std::expected<Message, ParseError> m = parse_message(input, false);
    ASSERT_TRUE(m);
    std::vector<std::string> types;
    // The message/rfc822 part is followed by the message it carries. That inner message has no
    // Content-Type header, and content_type reports text/plain for it.
    for (const Message* part : walk_parts(*m)) types.push_back(content_type(*part));
    EXPECT_EQ(types, (std::vector<std::string>{"multipart/mixed", "text/plain", "message/rfc822",
                                               "text/plain", "text/html"}));
    // Entry 3 is the inner message, whose first header is its Subject, with the value "inner".
    EXPECT_EQ(walk_parts(*m)[3]->headers[0].value, Bytes("inner"));
    Message single;
    // A message without parts yields a list holding only itself.
    EXPECT_EQ(walk_parts(single), std::vector<const Message*>{&single});
}

}  // namespace
}  // namespace tessivo::mime
