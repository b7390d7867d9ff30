/*
 * Tests the content-stream lexer. read_content_object parses one operand from a ByteCursor and
 * leaves pos just after it; read_token reads operators up to kOperatorTokenCap. The inline-image
 * end finders look for the EI that closes inline image data, one finder per filter, and the inline
 * settings helpers look up keys and filters. One-letter builders produce the expected
 * ContentObjects. Failures carry a message and a PdfErrorKind: Read for malformed or truncated
 * input, Limit for a cap, and Other for constructs not allowed in content.
 */
#include "cv/pdf/lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "../../printable.hpp"

namespace tessivo::cv::pdf {
namespace {

using namespace std::literals;
using testing_support::printable;

// Builders for expected values, one per ContentObject kind. Names keep their leading slash, so
// N("/A") matches the parsed name /A.
ContentObject I(int64_t v) {
    return ContentObject{v};
}
ContentObject R(double v) {
    return ContentObject{v};
}
ContentObject B(bool v) {
    return ContentObject{v};
}
ContentObject Null() {
    return ContentObject{ContentNull{}};
}
ContentObject N(std::string_view bytes) {
    return ContentObject{ContentName{std::string(bytes)}};
}
ContentObject S(std::string_view bytes) {
    return ContentObject{ContentString{std::string(bytes)}};
}
ContentObject A(std::vector<ContentObject> items) {
    return ContentObject{ContentArray{std::move(items)}};
}
// Entries keep the order given, so an expected dictionary lists keys in parse order.
ContentObject D(std::vector<std::pair<std::string, ContentObject>> entries) {
    ContentDict dict;
    for (auto& [key, value] : entries) dict.entries.push_back({std::move(key), std::move(value)});
    return ContentObject{std::move(dict)};
}

struct ObjectCase {
    std::string_view input;
    ContentObject expected;
    // Not every case checks the end position; npos skips that check.
    size_t end = std::string_view::npos;  // where the position is left; npos: not checked
};

TEST(ReadContentObject, Values) {
    // Octal escapes take at most three digits, so "\0053" gives 0x05 then '3', and an odd hex
    // digit is padded with 0. A bare "12 0 R" at the end, or before a non-delimiter, reads just
    // the 12 and leaves pos 2, while with a following space it fails as a reference. In a
    // dictionary a duplicate key keeps its first value, and an entry whose value is a reference is
    // dropped.
    const ObjectCase cases[] = {
        // Literal strings: nesting, escapes, octal, line continuations.
        {"(a(b)c)", S("a(b)c")},
        {"(a\\)b)", S("a)b")},
        {"(\\101\\60x)", S("A0x")},
        {"(\\400)", S("\\400")},
        {"(\\q)", S("\\q")},
        {"(line\\\r\nnext)", S("linenext")},
        {"(a\\\n\nb)", S("ab")},
        {"(\\n\\r\\t\\b\\f)", S("\n\r\t\b\f")},
        {"(\\#\\_\\<)", S("#_<")},
        {"(\\{)", S("\\{")},
        {"(\\0053)", S("\x05"
                       "3")},
        {"(\\7)", S("\x07")},
        {"(a\r\nb)", S("a\r\nb")},
        {"() x", S(""), 2},
        // Hexadecimal strings.
        {"<48 65 6C6c6F>", S("Hello")},
        {"<4>", S("\x40")},
        {"<>", S("")},
        {"<4\x00"
         "1>"sv,
         S("A")},
        // Names and their escapes.
        {"/A#42C", N("/ABC")},
        {"/A#4", N("/A\x04")},
        {"/A#ZZ", N("/A#ZZ")},
        {"/A#", N("/A#")},
        {"/#2F#23", N("//#")},
        {"/A#4G", N("/A#4G")},
        {"/A#+F", N("/A\x0f")},
        {"/A#-1", N("/A#-1")},
        {"/ x", N("/"), 1},
        {"/Name(x)", N("/Name"), 5},
        {"/a\x00z "sv, N("/a\x00z"sv)},
        // Numbers.
        {"12", I(12)},
        {"+12", I(12)},
        {"-12", I(-12)},
        {"-.5", R(-0.5)},
        {"1.", R(1.0)},
        {".", R(0.0)},
        {"1.2.3", R(0.0)},
        {"1.5,", R(0.0)},
        {"--1.5", R(0.0)},
        {"--5", I(0)},
        {"1,000", I(0)},
        {"5-3", I(0)},
        {"+-5", I(-5)},
        {"-", I(0)},
        {"99999999999999999999", R(1e20)},
        {"-9223372036854775808", I(INT64_MIN)},
        {"12x", I(12), 2},
        {"12 0 Rx", I(12), 2},
        {"12 0 R", I(12), 2},
        // Keywords.
        {"true", B(true)},
        {"fals", B(false)},
        {"false]", B(false), 5},
        {"null", Null()},
        {"endobj", Null(), 6},
        {"", I(0), 0},
        // Comments end at a line end; the next object follows.
        {"%c\n 5", I(5)},
        {"%a\r%b\n(x)", S("x")},
        // Arrays.
        {"[1 2", A({I(1), I(2)})},
        {"[1 %c\n2]", A({I(1), I(2)})},
        {"[]", A({})},
        {"[[1][/a(b)]]", A({A({I(1)}), A({N("/a"), S("b")})})},
        {"[1\v2]", A({I(1), I(2)})},
        // Dictionaries.
        {"<</A 1 /A 2>>", D({{"/A", I(1)}})},
        {"<</A 1 2 3>>", D({{"/A", I(1)}})},
        {"<</A 1 /B )>>", D({{"/A", I(1)}})},
        {"<</A << /B [1] >> >>", D({{"/A", D({{"/B", A({I(1)})}})}})},
        {"<</A 1 % note\n/B 2>>", D({{"/A", I(1)}, {"/B", I(2)}})},
        {"<</A 1 null /B 2>>", D({{"/A", I(1)}}), 11},
        {"<</A 1 nul /B 2>>", D({{"/A", I(1)}, {"/B", I(2)}})},
        {"<</A 1 /B 12 0 R>>", D({{"/A", I(1)}})},
        {"<</A 1>>x", D({{"/A", I(1)}}), 8},
        {"<</A 1>> x", D({{"/A", I(1)}}), 8},
        {"<</A 1>> s", D({{"/A", I(1)}}), 8},
    };
    // ASSERT stops at the first case that fails to parse and prints the lexer's message; printable
    // makes control and NUL bytes visible.
    for (const auto& c : cases) {
        ByteCursor cursor{c.input};
        const auto result = read_content_object(cursor);
        ASSERT_TRUE(result.has_value()) << printable(c.input) << ": " << result.error().message;
        EXPECT_EQ(*result, c.expected) << printable(c.input);
        if (c.end != std::string_view::npos) {
            EXPECT_EQ(cursor.pos, c.end) << printable(c.input);
        }
    }
}

struct ErrorCase {
    std::string input;
    std::string_view message;
    PdfErrorKind kind;
};

TEST(ReadContentObject, Failures) {
    // A name of '/' plus 4,100 letters passes the 4,096-byte cap; a number of 70 digits passes the
    // 64-byte cap.
    const std::string long_name = "/" + std::string(4100, 'a');
    const std::string long_number(70, '1');
    // A leading blank (" 1") fails, so the cursor must sit on the object's first byte, although
    // comments before it are skipped. A comment with no line end reports the end of file.
    const ErrorCase cases[] = {
        {"(abc", "Stream has ended unexpectedly", PdfErrorKind::Read},
        {"(abc\\", "Stream has ended unexpectedly", PdfErrorKind::Read},
        {"(a\\12", "Stream has ended unexpectedly", PdfErrorKind::Read},
        {"<4G>", "Invalid hexadecimal character in hex string", PdfErrorKind::Read},
        {"<4\v1>", "Invalid hexadecimal character in hex string", PdfErrorKind::Read},
        {"<41", "Stream has ended unexpectedly", PdfErrorKind::Read},
        {"12 0 R ", "indirect reference in content stream", PdfErrorKind::Other},
        {"-1\t\t0\nR]", "indirect reference in content stream", PdfErrorKind::Other},
        {"nul ", "Could not read Null object", PdfErrorKind::Read},
        {"tru", "Could not read Boolean object", PdfErrorKind::Read},
        {"fail", "Could not read Boolean object", PdfErrorKind::Read},
        {"endob", "Invalid Elementary Object", PdfErrorKind::Read},
        {")", "Invalid Elementary Object", PdfErrorKind::Read},
        {" 1", "Invalid Elementary Object", PdfErrorKind::Read},
        {"%c", "File ended unexpectedly.", PdfErrorKind::Read},
        {"%c\n", "Invalid Elementary Object", PdfErrorKind::Read},
        {"%c\n  ", "Invalid Elementary Object", PdfErrorKind::Read},
        {"[1 %c", "File ended unexpectedly.", PdfErrorKind::Read},
        {"[1 )]", "Invalid Elementary Object", PdfErrorKind::Read},
        {"[1 \x00]"s, "Invalid Elementary Object", PdfErrorKind::Read},
        {"<</A 1", "Stream has ended unexpectedly", PdfErrorKind::Read},
        {"<</A 1 \x00 "s, "Stream has ended unexpectedly", PdfErrorKind::Read},
        {"<</A 1 %c", "File ended unexpectedly.", PdfErrorKind::Read},
        {"<</A 1>> stream", "stream object inside a content stream", PdfErrorKind::Other},
        {"<</A 1>>\nstreamx", "stream object inside a content stream", PdfErrorKind::Other},
        {long_name, "token too long", PdfErrorKind::Limit},
        {long_number, "token too long", PdfErrorKind::Limit},
        // A name over the cap inside a dictionary fails the dictionary as a read failure.
        {"<</A " + long_name, "token too long", PdfErrorKind::Read},
        {"<<" + long_name, "token too long", PdfErrorKind::Read},
    };
    // Both the message text and the kind are compared, because callers act on the kind.
    for (const auto& c : cases) {
        ByteCursor cursor{c.input};
        const auto result = read_content_object(cursor);
        ASSERT_FALSE(result.has_value()) << printable(c.input);
        EXPECT_EQ(result.error().message, c.message) << printable(c.input);
        EXPECT_EQ(result.error().kind, c.kind) << printable(c.input);
    }
}

TEST(ReadContentObject, TokenCapsFollowTheGrowingSteps) {
    // A name fails when no delimiter turns up within its first 4,080 bytes and at least 4,096
    // bytes remain; a number likewise at 48 and 64.
    struct Case {
        std::string input;
        bool ok;
    };
    // For numbers: 47 digits put the space within the first 48 bytes, so it reads. 48 digits
    // followed by 41 more bytes leave 89 >= 64, so it fails. 63 bare digits read, while 64 fail.
    // For names the counting starts after the slash: '/' plus 4,095 letters reads, and '/' plus
    // 4,096 fails.
    const Case cases[] = {
        {"/" + std::string(4079, 'a') + " " + std::string(100, 'x'), true},
        {"/" + std::string(4080, 'a') + " " + std::string(100, 'x'), false},
        {"/" + std::string(4080, 'a') + " x", true},
        {"/" + std::string(4095, 'a'), true},
        {"/" + std::string(4096, 'a'), false},
        {std::string(47, '1') + " " + std::string(40, 'x'), true},
        {std::string(48, '1') + " " + std::string(40, 'x'), false},
        {std::string(63, '1'), true},
        {std::string(64, '1'), false},
    };
    for (const auto& c : cases) {
        ByteCursor cursor{c.input};
        EXPECT_EQ(read_content_object(cursor).has_value(), c.ok) << c.input.size();
    }
}

TEST(ReadToken, OperatorCapAndDelimiters) {
    struct Case {
        std::string input;
        std::string_view token;  // "!" for a failure
        size_t end;
    };
    // The first case is a success checked on its own below; "!" and 0 are only placeholders. '('
    // and '{' end a token, while '*', '\'' and NUL do not.
    const Case cases[] = {
        {std::string(111, 'a') + " " + std::string(200, 'x'), std::string_view("!"), 0},
        {"Tj(abc)", "Tj", 2},
        {"T* 1", "T*", 2},
        {"'x", "'x", 2},
        {"Td\x00x "s, "Td\x00x"sv, 4},
        {"BT{", "BT", 2},
        {"", "", 0},
    };
    // The 111-letter token is read whatever follows.
    {
        ByteCursor cursor{cases[0].input};
        const auto token = read_token(cursor, kOperatorTokenCap);
        ASSERT_TRUE(token.has_value());
        EXPECT_EQ(token->size(), 111u);
        EXPECT_EQ(cursor.pos, 111u);
    }
    // Starts at 1 because the first case was handled above.
    for (size_t i = 1; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        ByteCursor cursor{c.input};
        const auto token = read_token(cursor, kOperatorTokenCap);
        ASSERT_TRUE(token.has_value()) << printable(c.input);
        EXPECT_EQ(*token, c.token);
        EXPECT_EQ(cursor.pos, c.end);
    }
}

TEST(ReadToken, LongOperatorFailsOnlyWhenEnoughBytesRemain) {
    const std::string letters(112, 'a');
    // 112 letters, a space and 15 more make 128 bytes, enough for the cap to apply; one byte fewer
    // and the whole token is read.
    const std::string long_tail = letters + " " + std::string(15, 'x');  // 128 bytes remain
    const std::string short_tail = letters + " " + std::string(14, 'x');
    ByteCursor failing{long_tail};
    const auto failed = read_token(failing, kOperatorTokenCap);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "token too long");
    EXPECT_EQ(failed.error().kind, PdfErrorKind::Limit);
    // A failing read leaves the cursor where it was.
    EXPECT_EQ(failing.pos, 0u);
    ByteCursor reading{short_tail};
    const auto read = read_token(reading, kOperatorTokenCap);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, letters);
}

TEST(ReadContentObject, NestingIsBounded) {
    const auto nested = [](std::string_view open, std::string_view close, size_t depth) {
        std::string s;
        for (size_t i = 0; i < depth; ++i) s += open;
        s += "1";
        for (size_t i = 0; i < depth; ++i) s += close;
        return s;
    };
    {
        // Exactly kMaxNesting levels still parse, and one more fails as a Read error.
        const std::string ok = nested("[", "]", kMaxNesting);
        ByteCursor cursor{ok};
        EXPECT_TRUE(read_content_object(cursor).has_value());
    }
    {
        const std::string deep = nested("[", "]", kMaxNesting + 1);
        ByteCursor cursor{deep};
        const auto result = read_content_object(cursor);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, PdfErrorKind::Read);
    }
    // Far deeper input is read without exhausting the stack.
    for (const std::string& hostile : {nested("<</A ", ">>", 20000), std::string(100000, '['),
                                       std::string(100000, '<'), nested("<</A [", "]>>", 20000)}) {
        // The call only has to return; if it produces a value, that value must be a dictionary.
        ByteCursor cursor{hostile};
        const auto result = read_content_object(cursor);
        if (result) {
            EXPECT_EQ(result->kind(), ContentKind::Dictionary);
        }
    }
}

TEST(ReadContentObject, ElementsOfOneOperandAreBounded) {
    const auto array_of = [](size_t n) {
        std::string s = "[";
        for (size_t i = 0; i < n; ++i) s += "[]";
        return s + "]";
    };
    {
        // kMaxOperandItems empty arrays inside one array are accepted, and one more is a Limit
        // failure.
        const std::string ok = array_of(kMaxOperandItems);
        ByteCursor cursor{ok};
        const auto result = read_content_object(cursor);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->get<ContentArray>()->items.size(), kMaxOperandItems);
    }
    {
        const std::string over = array_of(kMaxOperandItems + 1);
        ByteCursor cursor{over};
        const auto result = read_content_object(cursor);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, PdfErrorKind::Limit);
    }
    {  // Counted over every level, dictionaries included.
        std::string nested = "[";
        // kMaxOperandItems / 2 + 1 one-entry dictionaries exceed the cap only if each counts
        // together with its value, reaching kMaxOperandItems + 2.
        for (size_t i = 0; i < kMaxOperandItems / 2 + 1; ++i) nested += "<</K 1>>";
        nested += "]";
        ByteCursor cursor{nested};
        EXPECT_FALSE(read_content_object(cursor).has_value());
    }
}

TEST(ReadBytes, ShortAtTheEnd) {
    // Reads past the end return what is left, then an empty string, and pos stays at the size.
    ByteCursor cursor{"abcd"};
    EXPECT_EQ(read_bytes(cursor, 3), "abc");
    EXPECT_EQ(read_bytes(cursor, 3), "d");
    EXPECT_EQ(read_bytes(cursor, 3), "");
    EXPECT_EQ(cursor.pos, 4u);
}

// --- Inline-image end finders ---

TEST(IsEiMarker, Table) {
    // The two bytes must be "EI", followed by the end of data, a blank, a line feed or NUL; a
    // vertical tab or a letter after it does not count.
    const std::pair<std::string_view, bool> cases[] = {
        {"EI", true},   {"EI ", true}, {"EI\n", true},  {"EI\x00"sv, true},
        {"EIQ", false}, {"E", false},  {"EI\v", false}, {"", false},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(is_ei_marker(bytes), expected) << printable(bytes);
    }
}

TEST(ExpectEi, LeavesThePositionOnTheMarker) {
    struct Case {
        std::string_view data;
        bool expected;
        size_t end;
    };
    const Case cases[] = {
        {"  EI Q", true, 2}, {"\nEI", true, 0},  // two bytes taken: three back from the end
        {"EIx", false, 0},   {"   ", false, 0}, {"xx    ", false, 3},
    };
    for (const auto& c : cases) {
        ByteCursor cursor{c.data};
        // This case starts two bytes in, to check the position from a nonzero start.
        if (c.data == "xx    ") cursor.pos = 2;
        EXPECT_EQ(expect_ei(cursor), c.expected) << printable(c.data);
        EXPECT_EQ(cursor.pos, c.end) << printable(c.data);
    }
}

struct FinderCase {
    std::string data;
    std::string_view error;  // empty: success
    size_t end = 0;          // position after success
};

// On success the cursor must stop at `end`; every failure here is expected to be a Read error.
void run_finder(PdfResult<void> (*finder)(ByteCursor&), const FinderCase& c) {
    ByteCursor cursor{c.data};
    const auto result = finder(cursor);
    if (c.error.empty()) {
        ASSERT_TRUE(result.has_value()) << printable(c.data) << ": " << result.error().message;
        EXPECT_EQ(cursor.pos, c.end) << printable(c.data);
    } else {
        ASSERT_FALSE(result.has_value()) << printable(c.data);
        EXPECT_EQ(result.error().message, c.error) << printable(c.data);
        EXPECT_EQ(result.error().kind, PdfErrorKind::Read);
    }
}

TEST(FindImageEndDefault, AcceptsOnlyPlausibleEnds) {
    // The end is the position of the accepted EI's 'E'. In "xx EI \x01\x02\x03 EI" the first EI is
    // followed by binary bytes and rejected, so the second one, at 10, is taken.
    const FinderCase cases[] = {
        {"xx EI Q", "", 3},
        {"xxEI Q", "", 2},
        {"xxEIQ EI", "", 6},
        {"xxEI", "", 2},
        {"EI EMC", "", 0},
        {"xx EI \x01\x02\x03 EI", "", 10},
        {"xx EI abcde f", "Unexpected end of stream."},
        {"xx EI abcd e", "", 3},
        {"xx EI 12.5 0 Td", "", 3},
        {"xx EI q /F1 12 Tf", "", 3},
        {"xx EI /Name x", "Unexpected end of stream."},
        {"xx EI", "", 3},
        {"xxEI BT", "Unexpected end of stream."},
        {"xxEI   ", "Unexpected end of stream."},
        {"xx E", "Unexpected end of stream."},
        {"", "Unexpected end of stream."},
        // The candidate in the first window is rejected; the scan goes on in the next.
        {std::string(9000, 'x') + "EIx EI Q", "", 9004},
    };
    for (const auto& c : cases) run_finder(find_image_end_default, c);
}

TEST(FindImageEndJpeg, WalksTheMarkerStructure) {
    // The cases cover a segment whose length is skipped, lengths 0 and 1 (shorter than the length
    // field itself, so "bad JPEG segment"), a length running past the data, and an end marker with
    // no EI after it.
    const FinderCase cases[] = {
        {"\xFF\xD8\xFF\xE0\x00\x04\xFF\xD9\xFF\xD9 EI"s, "", 10},
        {"\xFF\xD8\xFF\xFF\xD9\nEI", "", 5},
        {"\xFF\x00\xFF\xD9 EI "s, "", 5},
        {"\xFF\xD8\xFF\xDA\x00\x02"s, "Unexpected end of stream."},
        {"\xFF\xD8\xFF\xE0\x00\x09\xFF\xD9"s, "Unexpected end of stream."},
        {"\xFF\xD8\xFF\xE0\x00"s, "Unexpected end of stream."},
        {"\xFF\xD8\xFF\xE0\x00\x01"s, "bad JPEG segment"},
        {"\xFF\xD8\xFF\xE0\x00\x00"s, "bad JPEG segment"},
        {"\xFF\xD9 EX", "EI stream not found."},
        {"no markers here", "Unexpected end of stream."},
        {"\xFF", "Unexpected end of stream."},
    };
    for (const auto& c : cases) run_finder(find_image_end_jpeg, c);
}

TEST(FindImageEndRunLength, StopsAfterTheEndByte) {
    // "\x02abc\x80 EI": the length byte 2 means 3 literal bytes, 0x80 at 4 is the end byte, and
    // pos stops after it at 5. Text after the end byte other than a blank and EI is not accepted.
    const FinderCase cases[] = {
        {"\x02"
         "abc\x80 EI",
         "", 5},
        {"\x02"
         "abc\x80"
         "EI",
         "", 4},
        {"\x80\nEI", "", 1},
        {"\x80"
         "aEI",
         "EI stream not found."},
        // A 0x80 inside the data: the closing EI is found in the window instead.
        {"\x00\x80z x EI Q"s, "", 6},
        {"\x00\x80z x"s, "EI stream not found."},
        {"abc", "Unexpected end of stream."},
        {"", "Unexpected end of stream."},
    };
    for (const auto& c : cases) run_finder(find_image_end_runlength, c);
}

TEST(FindImageEndAscii85, StopsAfterTheMarker) {
    // In the first case two blanks and 15 data bytes put "~>" at 17 and 18, so pos stops at 19,
    // just after the marker. The marker must then be followed by EI.
    const FinderCase cases[] = {
        {"  87cURD]i,\"Ebo80~>\nEI", "", 19},
        {"abc~> EI", "", 5},
        {"abc~>x", "EI stream not found."},
        {"abc", "Unexpected end of stream."},
        {"   a", "Unexpected end of stream."},
        {"", "Unexpected end of stream."},
        // A marker split across two windows is still found.
        {std::string(8192, 'a') + "~> EI", "", 8194},
    };
    for (const auto& c : cases) run_finder(find_image_end_ascii85, c);
}

TEST(InlineImageSettings, LookupAndFilter) {
    // Keys keep their slash. The lookup returns the first match, so the duplicate /W gives 4, and
    // the non-name key is skipped.
    const InlineSettings settings = {
        {N("/W"), I(4)}, {I(7), N("/X")},  {N("/F"), A({N("/AHx"), N("/Fl")})},
        {N("/W"), I(9)}, {N("/D"), A({})},
    };
    ASSERT_NE(dict_lookup(settings, "/W"), nullptr);
    EXPECT_EQ(*dict_lookup(settings, "/W"), I(4));
    EXPECT_EQ(dict_lookup(settings, "W"), nullptr);
    EXPECT_EQ(dict_lookup(settings, "/H"), nullptr);
    // The filter is the first element of an array, the value itself when it is not an array, and
    // null for an empty array or a missing entry.
    EXPECT_EQ(*inline_image_filter(dict_lookup(settings, "/F")), N("/AHx"));
    EXPECT_EQ(*inline_image_filter(dict_lookup(settings, "/W")), I(4));
    EXPECT_EQ(inline_image_filter(dict_lookup(settings, "/D")), nullptr);
    EXPECT_EQ(inline_image_filter(nullptr), nullptr);
}

}  // namespace
}  // namespace tessivo::cv::pdf
