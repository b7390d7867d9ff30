/*
 * Tests the ToUnicode CMap reader and its helpers. prepare_cmap_text normalises the raw text, and
 * read_tounicode_cmap then fills a ToUnicodeState: its to_unicode map, the code_list of every code
 * read and the code_length. The results are rendered as short hex strings so that each case can
 * list its expected entries. The tests also check the length and entry-count limits and their
 * error kinds, and compare the one-pass prepare_cmap_text with a step-by-step reference over
 * random text. They cover the integer parsers parse_hex_int and parse_decimal_int as well. Last
 * come the dup lines of a Type 1 font's built-in encoding.
 */
#include "cv/pdf/tounicode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace tessivo::cv::pdf {
namespace {

// An entry as "key:value" with the code points of each in hex joined by "+".
std::string show(const std::u32string& text) {
    // Each code point is written in uppercase hex with no leading zeros, and "+" goes before every
    // one but the first. An empty text gives "", so an empty destination shows as "41:".
    std::string out;
    for (const char32_t c : text) {
        // Twelve bytes hold the "+", the up to 8 hex digits of a 32-bit value and the terminating
        // NUL.
        char buf[12];
        std::snprintf(buf, sizeof buf, "%s%X", out.empty() ? "" : "+", static_cast<unsigned>(c));
        out += buf;
    }
    return out;
}

std::vector<std::string> entries(const ToUnicodeState& state) {
    std::vector<std::string> out;
    // The entries keep the map's own order. The repeated-key case expects a replaced key to stay
    // where it was first inserted.
    for (const auto& [key, value] : state.to_unicode.entries()) {
        out.push_back(show(key) + ":" + show(value));
    }
    return out;
}

// The state is kept even when reading fails, so a test can count the codes inserted before the
// error.
struct CMapRead {
    ToUnicodeState state;
    PdfResult<void> result;
};

CMapRead read_cmap(std::string_view body) {
    CMapRead read;
    // Every body goes through prepare_cmap_text first, so the cases are written as raw CMap text.
    read.result = read_tounicode_cmap(prepare_cmap_text(body), read.state);
    return read;
}

struct CMapCase {
    const char* what;
    const char* body;
    std::vector<std::string> entries;
    // The size of code_list, which counts each code read, repeats included. Three bfchar lines
    // with a repeated key give 2 entries but 3 codes.
    size_t code_count;
};

TEST(ToUnicodeCMap, ReadsBfcharAndBfrange) {
    // A range adds one entry per code, incrementing the destination as it goes. A range from
    // <0001> to <0003> with destination <FFFF> keeps only 1:FFFF, because FFFF + 1 needs a fifth
    // digit.
    const CMapCase cases[] = {
        {"identity placeholder",
         "beginbfrange\n<0000> <0001> <0000>\nendbfrange",
         {"0:0", "1:1"},
         2},
        {"one line", "beginbfchar <0041> <0061> endbfchar", {"41:61"}, 1},
        {"one-byte code, short destination as Latin-1",
         "beginbfchar\n<41> <42>\nendbfchar",
         {"41:42"},
         1},
        {"two-byte code, destination as UTF-16BE",
         "beginbfchar\n<0041> <0042>\nendbfchar",
         {"41:42"},
         1},
        {"empty destination", "beginbfchar\n<0041> <>\nendbfchar", {"41:"}, 1},
        {"two-character destination", "beginbfchar\n<0041> <00660069>\nendbfchar", {"41:66+69"}, 1},
        {"surrogate pair destination",
         "beginbfchar\n<0041> <D835DC00>\nendbfchar",
         {"41:1D400"},
         1},
        {"several pairs on a line, last lone token ignored",
         "beginbfchar\n<01> <0041> <02> <0042> <03>\nendbfchar",
         {"1:41", "2:42"},
         2},
        {"hex string with blanks inside", "beginbfchar\n<00 41> <00 61>\nendbfchar", {"41:61"}, 1},
        {"destination that is not hex maps to nothing",
         "beginbfchar\n<0041> <00ZZ>\nendbfchar",
         {"41:"},
         1},
        {"range", "beginbfrange\n<0000> <0002> <0041>\nendbfrange", {"0:41", "1:42", "2:43"}, 3},
        {"range list may outrun the range",
         "beginbfrange\n<0000> <0001> [<0041> <0042> <0043>]\nendbfrange",
         {"0:41", "1:42", "2:43"},
         3},
        {"range list split over lines continues with the next code",
         "beginbfrange\n<0010> <0013> [<0041> <0042>\n<0043> <0044>]\nendbfrange",
         {"10:41", "11:42", "12:43", "13:44"},
         4},
        {"range source crossing a byte boundary",
         "beginbfrange\n<01FF> <0201> <0061>\nendbfrange",
         {"1FF:61", "200:62", "201:63"},
         3},
        {"range destination crossing a byte boundary",
         "beginbfrange\n<0001> <0003> <00FF>\nendbfrange",
         {"1:FF", "2:100", "3:101"},
         3},
        {"one-byte range codes",
         "beginbfrange\n<FE> <FF> <0041>\nendbfrange",
         {"FE:41", "FF:42"},
         2},
        {"range whose destination outgrows its digits drops the rest",
         "beginbfrange\n<0001> <0003> <FFFF>\nendbfrange",
         {"1:FFFF"},
         1},
        {"repeated key keeps its place and takes the new value",
         "beginbfchar\n<0041> <0061>\n<0042> <0062>\n<0041> <0063>\nendbfchar",
         {"41:63", "42:62"},
         3},
        {"other blocks and comments are passed over",
         "/CIDInit /ProcSet findresource begin\n1 begincodespacerange\n<0000> <FFFF>\n"
         "endcodespacerange\n% comment\n1 beginbfchar\n<0003> <0020>\nendbfchar\nendcmap",
         {"3:20"},
         1},
        {"code of odd byte length drops the line",
         "beginbfrange\n<000000> <000001> <0041>\nendbfrange",
         {},
         0},
        {"markers inside one line: range wins over char",
         "beginbfchar\n<0041> <0061>\nendbfchar\nbeginbfrange\n<0001> <0001> <0062>\nendbfrange",
         {"41:61", "1:62"},
         2},
    };
    for (const CMapCase& c : cases) {
        const CMapRead read = read_cmap(c.body);
        // ASSERT stops at the first case that fails to read, and prints its error message.
        ASSERT_TRUE(read.result.has_value()) << c.what << ": " << read.result.error().message;
        EXPECT_EQ(entries(read.state), c.entries) << c.what;
        EXPECT_EQ(read.state.code_list.size(), c.code_count) << c.what;
    }
}

TEST(ToUnicodeCMap, CodeLengthFollowsTheLastLine) {
    // The code length is taken from the last line read. Four hex digits give 2 bytes and two
    // digits give 1; in the third case codes of one and three digits still give 2.
    EXPECT_EQ(read_cmap("beginbfrange\n<0000> <0001> <0000>\nendbfrange").state.code_length, 2u);
    EXPECT_EQ(read_cmap("beginbfchar\n<41> <42>\nendbfchar").state.code_length, 1u);
    EXPECT_EQ(read_cmap("beginbfrange\n<0> <FFF> <0041>\nendbfrange").state.code_length, 2u);
}

TEST(ToUnicodeCMap, DroppedListLineIsRepeatedByTheNext) {
    // The second line holds a token that is not hex: it is dropped after its first item, and
    // the third line starts again from the code the second began with.
    const CMapRead read =
        read_cmap("beginbfrange\n<0010> <0015> [<0041>\n<0042> <zz>\n<0043>]\nendbfrange");
    ASSERT_TRUE(read.result.has_value());
    // Line one maps 0x10 to 0x41. The third line starts again from 0x11, so 0x11 ends with 0x43,
    // and the codes 0x12 to 0x15 get nothing.
    EXPECT_EQ(entries(read.state), (std::vector<std::string>{"10:41", "11:43"}));
}

struct FailureCase {
    const char* what;
    std::string body;
    const char* message;
    PdfErrorKind kind;
};

TEST(ToUnicodeCMap, LimitsAndOverflow) {
    // Sources are allowed up to 16 hex characters, bfchar destinations up to 1,024, range
    // destinations up to 16 bytes, and up to 100,000 entries in all. The range <00000> to <186A0>
    // holds 0x186A0 + 1 = 100,001 codes, one too many.
    const FailureCase cases[] = {
        {"source code of 17 characters", "beginbfchar\n<00000000000000041> <0041>\nendbfchar",
         "Maximum /ToUnicode length exceeded", PdfErrorKind::Limit},
        {"lone source token of 17 characters: checked before it sets the code length",
         "beginbfchar\n<00000000000000041>\nendbfchar", "Maximum /ToUnicode length exceeded",
         PdfErrorKind::Limit},
        {"range code of 17 characters", "beginbfrange\n<0> <00000000000000001> <0041>\nendbfrange",
         "Maximum /ToUnicode length exceeded", PdfErrorKind::Limit},
        {"destination of 1,025 characters",
         "beginbfchar\n<41> <" + std::string(1025, '0') + ">\nendbfchar",
         "Maximum /ToUnicode length exceeded", PdfErrorKind::Limit},
        {"range destination of 17 bytes",
         "beginbfrange\n<00> <01> <" + std::string(34, '0') + ">\nendbfrange",
         "Maximum /ToUnicode length exceeded", PdfErrorKind::Limit},
        {"list code past one byte", "beginbfrange\n<FF> <FF> [<0041> <0042>]\nendbfrange",
         "OverflowError: int too big to convert", PdfErrorKind::Other},
        {"negative range code", "beginbfrange\n<-1> <01> <0041>\nendbfrange",
         "OverflowError: int too big to convert", PdfErrorKind::Other},
        {"range beyond the entry limit", "beginbfrange\n<00000> <186A0> <0041>\nendbfrange",
         "Maximum /ToUnicode size limit reached", PdfErrorKind::Limit},
        {"bfchar line beyond the entry limit",
         "beginbfrange\n<00000000> <0001869F> <00000041>\nendbfrange\nbeginbfchar\n<01> <41> <02> "
         "<42>\n",
         "Maximum /ToUnicode size limit reached", PdfErrorKind::Limit},
    };
    for (const FailureCase& c : cases) {
        const CMapRead read = read_cmap(c.body);
        ASSERT_FALSE(read.result.has_value()) << c.what;
        EXPECT_EQ(read.result.error().message, c.message) << c.what;
        EXPECT_EQ(read.result.error().kind, c.kind) << c.what;
    }
    // 16 characters are allowed.
    EXPECT_TRUE(read_cmap("beginbfchar\n<0000000000000041> <0041>\nendbfchar").result);
    // 0 through 0x1869F inclusive is exactly 100,000 codes, which is the limit itself and is
    // accepted.
    const CMapRead full = read_cmap("beginbfrange\n<00000000> <0001869F> <00000041>\nendbfrange");
    ASSERT_TRUE(full.result.has_value());
    EXPECT_EQ(full.state.code_list.size(), 100'000u);
}

TEST(ToUnicodeCMap, RangeFailsBeforeInsertingWhenItWouldPassTheLimit) {
    // 34,465 entries, then a range of 65,536: 100,001 in all.
    const CMapRead read =
        read_cmap("beginbfrange\n<0000> <86A0> <0000>\n<0000> <FFFF> <0000>\nendbfrange");
    ASSERT_FALSE(read.result.has_value());
    EXPECT_EQ(read.result.error().message, "Maximum /ToUnicode size limit reached");
    // The second range is refused whole. Only the 0x86A0 + 1 = 34,465 codes of the first range are
    // left.
    EXPECT_EQ(read.state.code_list.size(), 34'465u);
}

TEST(ToUnicodeCMap, LoneGiantTokenCannotInflateLaterKeys) {
    // Without the length check first, the lone token would set a code length of 50,000 bytes
    // for every key of the range that follows.
    const CMapRead read = read_cmap("beginbfchar\n<" + std::string(100'000, '0') +
                                    ">\nendbfchar\nbeginbfrange\n<00> <01> [<0041> <0042>\n");
    ASSERT_FALSE(read.result.has_value());
    EXPECT_EQ(read.result.error().message, "Maximum /ToUnicode length exceeded");
}

TEST(ToUnicodeCMap, PrepareUnwrapsHexStringsAndBrackets) {
    // Outer blanks are trimmed. "<00 41>" loses its inner blank, "<>" becomes "." so that it stays
    // a token, and each bracket gets blanks around it, with a line break after "]".
    EXPECT_EQ(prepare_cmap_text("  <00 41> <> [<01>]\n"), " 0041   .   [  01  ]\n ");
    // "<<" and ">>" become braces on lines of their own, and each marker is set apart by line
    // breaks.
    EXPECT_EQ(prepare_cmap_text("<<beginbfchar>>"), "\n{\n\nbeginbfchar\n\n}\n");
}

// The normalisation written as its steps, each over the whole text: the one-pass version must
// give the same text for every input.
std::string replace_every(const std::string& s, std::string_view old, std::string_view with) {
    // Non-overlapping matches are replaced from left to right. The search resumes just past each
    // match.
    std::string out;
    size_t from = 0;
    for (size_t at; (at = s.find(old, from)) != std::string::npos; from = at + old.size()) {
        out.append(s, from, at - from);
        out.append(with);
    }
    out.append(s, from);
    return out;
}

// The reference normalisation runs each step over the whole text. It trims the blanks at both
// ends, sets the markers on lines of their own and turns dictionary brackets into braces. It then
// rewrites every hex string, pads the square brackets and turns carriage returns into line feeds.
std::string prepare_by_steps(std::string_view body) {
    const size_t first = body.find_first_not_of(" \t\n\r\v\f");
    body = first == std::string_view::npos
               ? std::string_view()
               : body.substr(first, body.find_last_not_of(" \t\n\r\v\f") - first + 1);
    std::string text(body);
    // The markers are replaced one after another. In "beginbfrangendbfchar", endbfchar is set
    // apart first, so "beginbfrang" is left without its "e" and no longer matches beginbfrange.
    for (const char* marker : {"beginbfchar", "endbfchar", "beginbfrange", "endbfrange"}) {
        text = replace_every(text, marker, std::string("\n") + marker + "\n");
    }
    text = replace_every(text, "<<", "\n{\n");
    text = replace_every(text, ">>", "\n}\n");
    std::string joined;
    size_t from = 0;
    // The text is cut at every '<'. Each piece after the first is joined with one blank. Up to its
    // first '>', a piece is a hex string whose blanks are removed, and a piece with no '>' is kept
    // as it is.
    for (bool first_piece = true;; first_piece = false) {
        const size_t lt = text.find('<', from);
        const std::string piece =
            text.substr(from, lt == std::string::npos ? std::string::npos : lt - from);
        if (!first_piece) joined += ' ';
        const size_t gt = piece.find('>');
        if (gt == std::string::npos) {
            joined += piece;
        } else {
            std::string content = gt == 0 ? "." : piece.substr(0, gt);
            std::erase(content, ' ');
            joined += content + " " + piece.substr(gt + 1);
        }
        if (lt == std::string::npos) break;
        from = lt + 1;
    }
    text = replace_every(joined, "[", " [ ");
    text = replace_every(text, "]", " ]\n ");
    std::replace(text.begin(), text.end(), '\r', '\n');
    return text;
}

TEST(ToUnicodeCMap, PrepareInOnePassGivesTheStepsResult) {
    // Markers that share an "e" ("beginbfrangendbfchar"), runs of brackets of either parity,
    // hex strings with and without an end, all mixed at random.
    const std::vector<std::string> fragments = {
        "<",          ">",           "<<",        ">>",          "<<<",       ">>>",
        " ",          "\t",          "\r",        "\n",          "[",         "]",
        "00",         "41",          "e",         "beginbfchar", "endbfchar", "beginbfrange",
        "endbfrange", "beginbfrang", "endbfrang", "%",           "<0041>",    "<>"};
    // A fixed seed makes the 40,000 bodies of 0 to 13 fragments the same on every run.
    std::mt19937 random(12345);
    for (int round = 0; round < 40'000; ++round) {
        std::string body;
        const size_t count = random() % 14;
        for (size_t i = 0; i < count; ++i) body += fragments[random() % fragments.size()];
        ASSERT_EQ(prepare_cmap_text(body), prepare_by_steps(body)) << body;
    }
    // Hand-picked bodies where markers share letters or angle brackets come in odd runs.
    for (const char* body : {"beginbfrangendbfrangendbfrangendbfchar", "endbfrangendbfrange",
                             "beginbfrangendbfrange<a>b>c<<d>", "<a b>>>c"}) {
        EXPECT_EQ(prepare_cmap_text(body), prepare_by_steps(body)) << body;
    }
}

struct IntCase {
    const char* token;
    std::optional<int64_t> value;
};

// Tokens are hex with an optional sign and 0x prefix. A single underscore may sit between digits
// or after the prefix. Blanks, doubled or trailing underscores and a sign after the prefix are
// refused.
TEST(ToUnicodeCMap, HexIntegersReadLikePythonInt) {
    const IntCase cases[] = {
        {"41", 0x41},         {"0x41", 0x41},        {"0X41", 0x41},         {"-1", -1},
        {"+f", 15},           {"0x_1f", 0x1f},       {"1_2", 0x12},          {"00", 0},
        {"_1", std::nullopt}, {"1_", std::nullopt},  {"1__2", std::nullopt}, {"0x", std::nullopt},
        {"-", std::nullopt},  {"", std::nullopt},    {"g", std::nullopt},    {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"--1", std::nullopt}, {"0x-1", std::nullopt},
    };
    for (const IntCase& c : cases) {
        const auto value = parse_hex_int(c.token);
        ASSERT_EQ(value.has_value(), c.value.has_value()) << c.token;
        if (value) {
            EXPECT_TRUE(*value == *c.value) << c.token;
        }
    }
    // The 128-bit bounds.
    EXPECT_TRUE(parse_hex_int("7" + std::string(31, 'f')).has_value());
    EXPECT_FALSE(parse_hex_int("8" + std::string(31, '0')).has_value());
    EXPECT_TRUE(parse_hex_int("-8" + std::string(31, '0')).has_value());
    EXPECT_FALSE(parse_hex_int("-8" + std::string(30, '0') + "1").has_value());
    // The decimal parser takes no hex prefix, but it does allow underscores between digits.
    EXPECT_FALSE(parse_decimal_int("0x10").has_value());
    EXPECT_TRUE(*parse_decimal_int("-1_000") == -1000);
}

struct Type1Case {
    const char* what;
    const char* program;
    std::vector<std::string> entries;
};

// Only lines of the form "dup code /name put" that come after /Encoding are read, and a missing
// "put" is accepted. The decimal code becomes a hex key and the glyph name becomes text: "dup 65
// /A" gives 41:41 and /uni00C4 gives C4. Reading stops at the next /Encoding or at eexec.
TEST(Type1BuiltinEncoding, ReadsDupLinesOfTheClearText) {
    const Type1Case cases[] = {
        {"glyph name", "%!PS\n/Encoding 256 array\ndup 65 /A put\nreadonly def\n", {"41:41"}},
        {"uni name", "%!PS\n/Encoding 256 array\ndup 65 /uni00C4 put\n", {"41:C4"}},
        {"glyph name with several characters",
         "/Encoding\ndup 1 /dalethatafpatah put\n",
         {"1:5D3+5B2"}},
        {"three words suffice", "/Encoding 256 array\ndup 66 /B\n", {"42:42"}},
        {"code that is not a number", "/Encoding 256 array\ndup x /A put\n", {}},
        {"fourth word other than put", "/Encoding 256 array\ndup 65 /A def\n", {}},
        {"unknown glyph name", "/Encoding 256 array\ndup 65 /notaglyph put\n", {}},
        {"carriage returns end lines",
         "/Encoding 256 array\rdup 65 /A put\rdup 66 /B put\r",
         {"41:41", "42:42"}},
        {"only up to the next /Encoding",
         "/Encoding 256 array\ndup 65 /A put\n/Encoding\ndup 66 /B put\n",
         {"41:41"}},
        {"nothing after eexec",
         "/Encoding 256 array\ndup 65 /A put\ncurrentfile eexec\ndup 66 /B put\n",
         {"41:41"}},
        {"no /Encoding", "%!PS-AdobeFont\ndup 65 /A put\n", {}},
        {"too short", "dup", {}},
    };
    for (const Type1Case& c : cases) {
        ToUnicodeState state;
        // Every program here is read without error, even those that yield no entries.
        ASSERT_TRUE(type1_builtin_encoding(c.program, state).has_value()) << c.what;
        EXPECT_EQ(entries(state), c.entries) << c.what;
    }
}

TEST(Type1BuiltinEncoding, Failures) {
    ToUnicodeState state;
    // 1114112 is 0x110000, one past the largest code point, so it fails rather than being skipped.
    auto r = type1_builtin_encoding("/Encoding 256 array\ndup 1114112 /A put\n", state);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "chr() arg not in range");
    // The state is reused: the glyph name made of byte 0xFF fails with a decoding error.
    r = type1_builtin_encoding("/Encoding 256 array\ndup 65 /\xff put\n", state);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "UnicodeDecodeError");
}

}  // namespace
}  // namespace tessivo::cv::pdf
