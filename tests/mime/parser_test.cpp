/*
 * Tests parse_message by printing each parsed tree as a text outline and comparing it with an
 * expected string. esc quotes bytes so that line ends and high bytes show; outline writes one line
 * per Message and recurses into its parts with deeper indent; outline_of parses and outlines, or
 * yields "ParseError". The cases cover header blocks, headers-only parsing, boundaries with
 * preamble and epilogue, digests and delivery-status, borrowed versus owned bodies, and unquoting
 * of mbox From lines. They also cover the nesting and part-count limits and a sweep over a corpus
 * of mail files.
 */
#include "mime/parser.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mime/payload.hpp"

namespace tessivo::mime {
namespace {

// Bytes as a quoted text with CR, LF, TAB, quotes and other unprintable bytes escaped.
std::string esc(std::string_view bytes) {
    std::string out = "'";
    for (char ch : bytes) {
        // The cast makes bytes from 0x80 up compare as 128..255 instead of negative values, so the
        // range test below catches them and the hex format prints two digits, e.g. 0xff as \xff.
        auto c = static_cast<unsigned char>(ch);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\'' || c == '\\') {
            // Quote and backslash are escaped so that the quoting around each value stays
            // unambiguous in the expected strings.
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += ch;
        }
    }
    return out + "'";
}

// One line per part, indented by nesting: its headers, then every optional field present.
void outline(const Message& m, size_t depth, std::string& out) {
    // Two spaces per nesting level; the root has none, its parts two, their parts four.
    out.append(depth * 2, ' ');
    out += '[';
    for (size_t i = 0; i < m.headers.size(); ++i) {
        if (i > 0) out += ' ';
        out += fmt::format("{}={}", m.headers[i].name, esc(m.headers[i].value));
    }
    out += ']';
    // Each optional field is printed only when present, so a missing preamble or epilogue differs
    // in the outline from an empty one (epi='').
    if (m.from_line()) out += " from=" + esc(*m.from_line());
    if (m.preamble()) out += " pre=" + esc(*m.preamble());
    if (m.epilogue()) out += " epi=" + esc(*m.epilogue());
    // Any default other than text/plain is printed as message/rfc822; the digest cases are where
    // this shows.
    if (m.default_content_type() != "text/plain") out += " default=message/rfc822";
    if (const Bytes* raw = m.raw()) out += " raw=" + esc(*raw);
    // Empty marks a container that holds no parsed content, such as an enclosed message that was
    // not built because of the part limit.
    if (std::holds_alternative<Message::Empty>(m.payload)) out += " empty";
    out += '\n';
    // parts() is non-null for multiparts and for enclosed messages, whose single child then
    // appears one level deeper.
    if (const Parts* parts = m.parts()) {
        for (const Message& part : *parts) outline(part, depth + 1, out);
    }
}

std::string outline_of(std::string_view input, bool headers_only = false) {
    std::expected<Message, ParseError> m = parse_message(input, headers_only);
    // Every error becomes the literal "ParseError" so a failed parse can be compared like any
    // outline.
    if (!m) return "ParseError";
    std::string out;
    outline(*m, 0, out);
    return out;
}

struct Case {
    std::string_view input;
    std::string_view expected;
};

TEST(ParseMessage, HeaderBlocks) {
    // A header name followed by a blank before the colon is no header line, so in the "Subject :
    // x" case nothing is a header and the whole input, blank line included, becomes the body.
    const Case cases[] = {
        {"", "[] raw=''\n"},
        {"Subject: x\r\n\r\nbody\r\n", "[Subject='x'] raw='body\\r\\n'\n"},
        // A line that is no header line ends the block and is the body's first line.
        {"Subject: x\r\nBody\r\n", "[Subject='x'] raw='Body\\r\\n'\n"},
        // A lone CR is a blank line and is consumed.
        {"A: 1\rB\r", "[A='1'] raw='B\\r'\n"},
        {"A: 1\r\rB\r", "[A='1'] raw='B\\r'\n"},
        // A lone CR as the very last byte ends its line (and is no CR LF with the end).
        {"A: 1\r\nb\r", "[A='1'] raw='b\\r'\n"},
        {"From sender Mon Jan  1 00:00:00 2024\nSubject: x\n\nb",
         "[Subject='x'] from='From sender Mon Jan  1 00:00:00 2024' raw='b'\n"},
        // A "From " line closing the block becomes the body's first line; the blank line
        // after the block stays consumed.
        {"Subject: a\r\nFrom x\r\n\r\nbody\r\n", "[Subject='a'] raw='From x\\r\\nbody\\r\\n'\n"},
        // Elsewhere it is dropped, and so is a continuation after it.
        {"A: 1\nFrom x\n y\nB: 2\n\n", "[A='1' B='2'] raw=''\n"},
        {"X-A:\r\n continued\r\n\r\n", "[X-A='continued'] raw=''\n"},
        {"S: a\r\n b\r\n\tc\r\n\r\n", "[S='a\\r\\n b\\r\\n\\tc'] raw=''\n"},
        {" lead\r\nA: 1\r\n\r\n", "[A='1'] raw=''\n"},
        {":x\r\n y\r\nA: 1\r\n\r\n", "[A='1'] raw=''\n"},
        {"Subject : x\r\n\r\n", "[] raw='Subject : x\\r\\n\\r\\n'\n"},
        {"X-Empty: \r\n\r\n", "[X-Empty=''] raw=''\n"},
        {"A:1\r\nA:2", "[A='1' A='2'] raw=''\n"},
        {"A: \xc3\xa9\r\n\r\n\xff", "[A='\\xc3\\xa9'] raw='\\xff'\n"},
        {"From x", "[] from='From x' raw=''\n"},
        {"From\r\n", "[] raw='From\\r\\n'\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(outline_of(c.input), c.expected) << esc(c.input);
}

TEST(ParseMessage, HeadersOnlyKeepsTheWholeRestAsBody) {
    // With headers_only set, neither multipart nor message/rfc822 bodies are split: the whole rest
    // after the header block stays raw.
    const Case cases[] = {
        {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n",
         "[Content-Type='multipart/mixed; boundary=b'] raw='--b\\r\\n\\r\\nx\\r\\n--b--\\r\\n'\n"},
        {"Subject: a\r\nFrom x\r\n\r\nbody\r\n", "[Subject='a'] raw='From x\\r\\nbody\\r\\n'\n"},
        {"Content-Type: message/rfc822\n\nA: 1\n",
         "[Content-Type='message/rfc822'] raw='A: 1\\n'\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(outline_of(c.input, true), c.expected) << esc(c.input);
}

// Prepended to each case below; the multipart and preamble tests then look only at the children or
// only at the root line of the outline.
constexpr std::string_view mixed = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";

TEST(ParseMessage, Multiparts) {
    // The line end before a boundary line belongs to the boundary, so a part "one\r\n" ends as
    // 'one'; in "two\r\r\n" only the final CR LF goes, leaving the lone CR.
    const Case cases[] = {
        {"pre\r\n--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b--\r\npost\r\n",
         "  [Content-Type='text/plain'] raw='one'\n"},
        {"--b\r\n\r\none\r\n--b--\r\n\r\npost\r\n", "  [] raw='one'\n"},
        {"--b\r\n\r\none\r\n--b--", "  [] raw='one'\n"},
        {"--b\r\n--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\r\n--b--\r\n",
         "  [] raw='one'\n  [] raw='two\\r'\n"},
        {"--b \t\r\n\r\none\n--b--  \n", "  [] raw='one'\n"},
        // Lines that only start like a boundary are body lines.
        {"--b\r\n\r\n--b--x\r\n--bx\r\n--b--\r\n", "  [] raw='--b--x\\r\\n--bx'\n"},
        // Without a closing line the last part still loses its final line end.
        {"--b\r\n\r\none\r\n", "  [] raw='one'\n"},
        {"--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: in\r\n\r\ninner body\r\n--b--\r\n",
         "  [Content-Type='message/rfc822']\n    [Subject='in'] raw='inner body'\n"},
        // The inner multipart sees its parent's lines as its end and gets no parts.
        {"--b\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n",
         "  [Content-Type='multipart/alternative; boundary=b'] raw=''\n  [] raw='x'\n"},
        {"--b\r\nContent-Type: multipart/alternative; boundary=c\r\n\r\n--c\r\n\r\nx\r\n--c--\r\n"
         "epi\r\n--b--\r\n",
         "  [Content-Type='multipart/alternative; boundary=c'] epi='epi'\n    [] raw='x'\n"},
        {"--b\r\n\r\nA\r\n--b\r\nContent-Type: message/delivery-status\r\n\r\nR: 1\r\n\r\nS: 2\r\n"
         "--b--\r\n",
         "  [] raw='A'\n  [Content-Type='message/delivery-status']\n    [R='1'] raw=''\n"
         "    [S='2'] raw=''\n"},
    };
    for (const Case& c : cases) {
        std::string input = std::string(mixed) + std::string(c.input);
        std::string got = outline_of(input);
        // Drops the root's own line, leaving only the parts' lines for comparison.
        EXPECT_EQ(got.substr(got.find('\n') + 1), c.expected) << esc(c.input);
    }
}

TEST(ParseMessage, PreambleAndEpilogue) {
    // A close line at the very end gives an empty epilogue, while no close line at all gives none,
    // so the fifth case prints nothing after the headers.
    const Case cases[] = {
        {"pre\r\n--b\r\n\r\none\r\n--b--\r\npost\r\n", " pre='pre' epi='post\\r\\n'\n"},
        {"--b\r\n\r\none\r\n--b--\r\n\r\npost\r\n", " epi='\\r\\npost\\r\\n'\n"},
        {"--b\r\n\r\none\r\n--b--", " epi=''\n"},
        {"--b\r\n\r\none\r\n--b--\r\n", " epi=''\n"},
        {"--b\r\n\r\none\r\n", "\n"},
        {"a\r\n\r\n--b\r\n\r\none\r\n--b--\n", " pre='a\\r\\n' epi=''\n"},
    };
    for (const Case& c : cases) {
        std::string input = std::string(mixed) + std::string(c.input);
        std::string got = outline_of(input);
        // Keeps only the root line, which carries the pre= and epi= fields.
        got = got.substr(0, got.find('\n') + 1);
        EXPECT_EQ(got, "[Content-Type='multipart/mixed; boundary=b']" + std::string(c.expected))
            << esc(c.input);
    }
}

TEST(ParseMessage, MultipartWithoutUsableBoundaryKeepsItsBody) {
    // A boundary that never appears still yields an epilogue (empty) next to the raw body, which a
    // missing boundary parameter does not.
    const Case cases[] = {
        // The boundary never occurs: body, and an empty epilogue.
        {"Content-Type: multipart/mixed; boundary=zz\r\n\r\na\r\n--b--\r\n",
         "[Content-Type='multipart/mixed; boundary=zz'] epi='' raw='a\\r\\n--b--\\r\\n'\n"},
        {"Content-Type: multipart/mixed; boundary=zz\r\n\r\na\r\n--zz--\r\nrest\r\n",
         "[Content-Type='multipart/mixed; boundary=zz'] epi='' raw='a\\r\\n'\n"},
        // No boundary parameter: body, no epilogue.
        {"Content-Type: multipart/mixed\r\n\r\n--b\r\n\r\nx\r\n",
         "[Content-Type='multipart/mixed'] raw='--b\\r\\n\\r\\nx\\r\\n'\n"},
        // A boundary that is not ASCII matches nothing.
        {"Content-Type: multipart/mixed; boundary=\"\xc3\xa9\"\r\n\r\n--\xc3\xa9\r\n\r\nx\r\n",
         "[Content-Type='multipart/mixed; boundary=\"\\xc3\\xa9\"'] epi='' "
         "raw='--\\xc3\\xa9\\r\\n\\r\\nx\\r\\n'\n"},
        {"Content-Type: multipart/mixed; boundary*=utf-8''%C3%A9\r\n\r\n--\xc3\xa9\r\n\r\nx\r\n",
         "[Content-Type='multipart/mixed; boundary*=utf-8\\'\\'%C3%A9'] epi='' "
         "raw='--\\xc3\\xa9\\r\\n\\r\\nx\\r\\n'\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(outline_of(c.input), c.expected) << esc(c.input);
}

TEST(ParseMessage, DigestAndDeliveryStatus) {
    // In a digest, a part with no Content-Type defaults to message/rfc822 and its body is read as
    // an enclosed message. A delivery-status body is split at blank lines into header blocks; a
    // non-header line starts a body running to the blank line, and a second blank line gives an
    // empty block.
    const Case cases[] = {
        {"Content-Type: multipart/digest; boundary=b\r\n\r\n--b\r\n\r\nSubject: inner\r\n\r\n"
         "body\r\n--b\r\nContent-Type: text/plain\r\n\r\nt\r\n--b--\r\n",
         "[Content-Type='multipart/digest; boundary=b'] epi=''\n"
         "  [] default=message/rfc822\n"
         "    [Subject='inner'] raw='body'\n"
         "  [Content-Type='text/plain'] default=message/rfc822 raw='t'\n"},
        {"Content-Type: message/delivery-status\r\n\r\nA: 1\r\nB: 2\r\n\r\nC: 3\r\n",
         "[Content-Type='message/delivery-status']\n  [A='1' B='2'] raw=''\n  [C='3'] raw=''\n"},
        {"Content-Type: message/delivery-status\r\n\r\nA: 1\r\nbody\r\n\r\n\r\nC: 3\r\n",
         "[Content-Type='message/delivery-status']\n  [A='1'] raw='body\\r\\n'\n"
         "  [] raw=''\n  [C='3'] raw=''\n"},
        {"Content-Type: message/rfc822\r\n\r\n", "[Content-Type='message/rfc822']\n  [] raw=''\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(outline_of(c.input), c.expected) << esc(c.input);
}

TEST(ParseMessage, BodiesBorrowTheInputUnlessLinesMustBeJoined) {
    std::string input = "Subject: a\r\n b\r\n\r\nbody\r\n";
    std::expected<Message, ParseError> m = parse_message(input, false);
    ASSERT_TRUE(m);
    // The header value without folding points into the input buffer, checked by its address range.
    std::string_view value = m->headers[0].value;
    EXPECT_GE(value.data(), input.data());
    EXPECT_LE(value.data() + value.size(), input.data() + input.size());
    std::string_view body = *m->raw();
    // The body is a view starting exactly at "body" in the input, not a copy.
    EXPECT_EQ(body.data(), input.data() + input.find("body"));

    // The "From " line put back in front of a consumed blank line: an owned copy.
    std::string jumped = "Subject: a\r\nFrom x\r\n\r\nbody\r\n";
    m = parse_message(jumped, false);
    ASSERT_TRUE(m);
    std::string_view owned = *m->raw();
    EXPECT_EQ(owned, "From x\r\nbody\r\n");
    // Its address lies outside jumped, proving it is a separate owned buffer.
    EXPECT_FALSE(owned.data() >= jumped.data() && owned.data() < jumped.data() + jumped.size());
}

// Reading quoted From lines unquoted gives the tree of the unquoted bytes, wherever the lines
// are: envelope and header lines, preamble, boundaries, part headers, bodies, epilogue; after LF,
// CR LF and a lone CR (after which mbox quoting does not apply).
TEST(ParseMessage, UnquotingFromLinesAsTheyAreReadEqualsParsingUnquotedBytes) {
    // Removes one '>' at a line start before any run of '>' followed by "From ". RE2's multiline ^
    // matches only at the start and after LF, so a line after a lone CR is left alone, matching
    // the rule tested here; Latin1 makes matching bytewise.
    static const re2::RE2 quoted("(?m)^>(>*From )", re2::RE2::Latin1);
    const std::string_view lines[] = {">From a",
                                      ">>From b",
                                      ">From",
                                      ">>x From c",
                                      "From d",
                                      "Subject: s",
                                      "X: y",
                                      " folded",
                                      "",
                                      "Content-Type: multipart/mixed; boundary=b",
                                      "--b",
                                      "--b--",
                                      "text",
                                      ">quoted",
                                      "Content-Type: message/rfc822",
                                      "Content-Type: text/plain"};
    // LF is listed twice, so it is picked about twice as often as CR LF or a lone CR.
    const std::string_view ends[] = {"\n", "\r\n", "\r", "\n"};
    // A fixed seed makes all 4000 rounds the same on every run, so a failing input can be
    // reproduced.
    std::mt19937 random(2101);
    for (int round = 0; round < 4000; ++round) {
        std::string input;
        const size_t count = 1 + random() % 30;
        for (size_t i = 0; i < count; ++i) {
            input += lines[random() % std::size(lines)];
            input += ends[random() % std::size(ends)];
        }
        // Indexes 0 to 2 are the three lines starting with '>', so a quoted From line may end the
        // input without a line end.
        if (random() % 4 == 0) input += lines[random() % 3];  // no line end at the end
        std::string unquoted = input;
        // The expected tree comes from a plain parse of these already unquoted bytes.
        re2::RE2::GlobalReplace(&unquoted, quoted, "\\1");
        for (bool headers_only : {false, true}) {
            std::string expected;
            if (auto m = parse_message(unquoted, headers_only)) {
                outline(*m, 0, expected);
            } else {
                expected = "ParseError";
            }
            std::string got;
            // The third argument turns on unquoting while reading; the outline must match that of
            // the plain parse for both headers_only settings, failure included.
            if (auto m = parse_message(input, headers_only, true)) {
                outline(*m, 0, got);
            } else {
                got = "ParseError";
            }
            ASSERT_EQ(got, expected) << esc(input) << (headers_only ? " headers only" : "");
        }
    }
}

TEST(ContentBoundary, DecodesAndStripsTrailingWhitespace) {
    // Trailing whitespace inside the quotes is stripped but leading whitespace is kept; in the
    // extended form, %A0 decodes in ISO-8859-1 to a no-break space, which is stripped too, leaving
    // "x".
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"multipart/mixed; boundary=\"abc  \"", "abc"},
        {"multipart/mixed; boundary=\"  abc\"", "  abc"},
        {"multipart/mixed; boundary=\"\"", ""},
        {"multipart/mixed; boundary*=iso-8859-1''x%A0", "x"},
        {"multipart/mixed", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        std::vector<HeaderField> headers = {{"Content-Type", Bytes(value)}};
        EXPECT_EQ(content_boundary(headers), expected) << value;
    }
    // No Content-Type field at all gives nullopt, as a missing boundary parameter does.
    EXPECT_EQ(content_boundary({}), std::nullopt);
}

// Follows the last part at each level until a message without parts, counting the steps.
size_t depth_of_last_part(const Message& m) {
    size_t depth = 0;
    const Message* cur = &m;
    while (const Parts* parts = cur->parts()) {
        cur = &parts->back();
        ++depth;
    }
    return depth;
}

TEST(ParseMessage, NestingStopsAtTheLimit) {
    // Far deeper than max_nesting_depth, so both inputs must be cut off at the limit while still
    // parsing successfully.
    constexpr size_t levels = 100000;
    std::string nested_messages;
    for (size_t i = 0; i < levels; ++i) nested_messages += "Content-Type: message/rfc822\n\n";
    nested_messages += "Subject: deepest\n\nbody\n";

    std::string nested_multiparts;
    for (size_t i = 0; i < levels; ++i) {
        nested_multiparts +=
            fmt::format("Content-Type: multipart/mixed; boundary=\"b{}\"\n\n--b{}\n", i, i);
    }
    nested_multiparts += "\nleaf\n";

    for (const std::string* input : {&nested_messages, &nested_multiparts}) {
        std::expected<Message, ParseError> m = parse_message(*input, false);
        ASSERT_TRUE(m);
        EXPECT_EQ(depth_of_last_part(*m), max_nesting_depth);
        // walk_parts lists the root and every part; along a single chain of depth
        // max_nesting_depth that is one more than the depth.
        EXPECT_EQ(walk_parts(*m).size(), max_nesting_depth + 1);
        // The part at the limit is a leaf holding the rest of the input.
        const Message* deepest = walk_parts(*m).back();
        ASSERT_NE(deepest->raw(), nullptr);
        const bool messages = input == &nested_messages;
        // The part at the limit still has its header block read; only its body stays raw, so the
        // raw text begins with the next level's header line or, for multiparts, its own boundary
        // line.
        EXPECT_TRUE(std::string_view(*deepest->raw())
                        .starts_with(messages ? "Content-Type: message" : "--b100\n"));
        EXPECT_TRUE(std::string_view(*deepest->raw()).ends_with(messages ? "body\n" : "leaf\n"));
    }
}

TEST(ParseMessage, PartBelowTheLimitEndsAtItsParentsBoundary) {
    std::string input;
    for (size_t i = 0; i < max_nesting_depth; ++i) {
        // Exactly max_nesting_depth multiparts, so the message/rfc822 part appended below sits at
        // the limit.
        input += fmt::format("Content-Type: multipart/mixed; boundary=\"b{}\"\n\n--b{}\n", i, i);
    }
    // At the limit the enclosed message is not parsed, so "Subject: x" stays raw body, and the
    // close line of the innermost multipart still ends that body.
    input += "Content-Type: message/rfc822\n\nSubject: x\n--b99--\nafter\n";
    std::expected<Message, ParseError> m = parse_message(input, false);
    ASSERT_TRUE(m);
    std::vector<const Message*> parts = walk_parts(*m);
    ASSERT_EQ(parts.size(), max_nesting_depth + 1);
    EXPECT_EQ(std::string_view(*parts.back()->raw()), "Subject: x");
    // Its parent's epilogue loses its last line end to the boundary of the grandparent.
    EXPECT_EQ(std::string_view(*parts[max_nesting_depth - 1]->epilogue()), "after");
}

// A multipart of `parts` empty parts, then a text part and the close line.
std::string many_parts(size_t parts, std::string_view inner = "") {
    std::string input = "Content-Type: multipart/mixed; boundary=b\n\npre\n";
    for (size_t i = 0; i < parts; ++i) {
        input += "--b\n";
        input += inner;
        input += "\n";
    }
    // The final text part ("last") and the close line come after the empty parts, with an epilogue
    // "after\n".
    return input + "--b\n\nlast\n--b--\nafter\n";
}

TEST(ParseMessage, MessageAtThePartLimitIsReadWhole) {
    // The root and every part count: this one has exactly the limit.
    const std::string input = many_parts(max_message_parts - 2);
    std::expected<Message, ParseError> m = parse_message(input, false);
    ASSERT_TRUE(m);
    ASSERT_EQ(walk_parts(*m).size(), max_message_parts);
    EXPECT_EQ(std::string_view(*walk_parts(*m).back()->raw()), "last");
    EXPECT_EQ(std::string_view(*m->epilogue()), "after\n");
}

TEST(ParseMessage, PartsPastTheLimitAreNotRead) {
    // One part more: the message is read as if it ended before that part, so the multipart
    // ends without its close line (no epilogue) and its last part is cut short.
    const std::string input = many_parts(max_message_parts - 1);
    std::expected<Message, ParseError> m = parse_message(input, false);
    ASSERT_TRUE(m);
    std::vector<const Message*> parts = walk_parts(*m);
    ASSERT_EQ(parts.size(), max_message_parts);
    // The last part that was read is an empty one, whose raw body stays empty even with the cut.
    EXPECT_EQ(std::string_view(*parts.back()->raw()), "");
    EXPECT_EQ(std::string_view(*m->preamble()), "pre");
    EXPECT_FALSE(m->epilogue());

    // An enclosed message that would pass the limit is not made: its container stays empty,
    // and the outer parts end where it began.
    const std::string enclosed =
        many_parts(max_message_parts - 1, "Content-Type: message/rfc822\n");
    m = parse_message(enclosed, false);
    ASSERT_TRUE(m);
    parts = walk_parts(*m);
    ASSERT_EQ(parts.size(), max_message_parts);
    ASSERT_EQ(parts.back()->headers.size(), 1U);
    EXPECT_EQ(parts.back()->headers[0].value.view(), "message/rfc822");
    EXPECT_TRUE(std::holds_alternative<Message::Empty>(parts.back()->payload));
}

// Reads every regular file under the corpus directory as raw bytes and checks that parsing holds
// up on real mail.
TEST(ParseMessage, ParsesEveryCorpusFile) {
    size_t files = 0;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(TESSIVO_CORPUS_DIR "/email")) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        std::string bytes = buffer.str();
        ++files;

        // A headers-only parse must succeed on every file and keep a raw body; a full parse may
        // fail, and such files are skipped.
        std::expected<Message, ParseError> head = parse_message(bytes, true);
        ASSERT_TRUE(head) << entry.path();
        ASSERT_NE(head->raw(), nullptr);
        std::expected<Message, ParseError> full = parse_message(bytes, false);
        if (!full) continue;
        // Both parses must agree on the root header block, since headers_only changes only how the
        // body is read.
        ASSERT_EQ(full->headers.size(), head->headers.size()) << entry.path();
        for (const Message* part : walk_parts(*full)) {
            (void)decoded_payload(*part);
            for (const HeaderField& field : part->headers) {
                EXPECT_FALSE(field.name.empty()) << entry.path();
            }
        }
    }
    // Guards against a wrong or empty corpus path, which would let the loop pass without checking
    // anything.
    EXPECT_GT(files, 200u);
}

}  // namespace
}  // namespace tessivo::mime
