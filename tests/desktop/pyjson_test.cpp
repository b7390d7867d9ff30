#include "desktop/pyjson.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tessivo::desktop {
namespace {

using Json = nlohmann::ordered_json;

// Wraps the out-parameter writer so each case compares a returned string; depth 0 is the outermost
// level.
std::string write(const Json& value, unsigned depth = 0) {
    std::string out;
    write_json_py(value, depth, out);
    return out;
}

// The same wrapper for escape_json_ascii, which appends the quoted form to out.
std::string escape(std::string_view text) {
    std::string out;
    escape_json_ascii(text, out);
    return out;
}

TEST(WriteJsonPy, NestedLayout) {
    const Json value = Json::array({Json{{"a", 1}, {"b", true}}});
    // Each level adds two blanks, a key is followed by ": ", and a comma ends every member line
    // but the last.
    EXPECT_EQ(write(value),
              "[\n"
              "  {\n"
              "    \"a\": 1,\n"
              "    \"b\": true\n"
              "  }\n"
              "]");
}

TEST(WriteJsonPy, EmptyContainersStayOnTheirLine) {
    // An empty array or object is written as [] or {} with no newline or indent, whatever the
    // depth.
    EXPECT_EQ(write(Json::array(), 3), "[]");
    EXPECT_EQ(write(Json::object(), 3), "{}");
    EXPECT_EQ(write(Json{{"x", Json::object()}}), "{\n  \"x\": {}\n}");
}

TEST(WriteJsonPy, DepthIndentsInnerLinesOnly) {
    // At depth 2 the elements sit one level deeper, six blanks, and the closing bracket at depth
    // 2, four blanks; the opening bracket gets no indent of its own.
    EXPECT_EQ(write(Json::array({nullptr, false}), 2), "[\n      null,\n      false\n    ]");
}

TEST(WriteJsonPy, KeepsInsertionOrder) {
    Json value = Json::object();
    // ordered_json keeps keys in insertion order, so "zeta" is written before "alpha" rather than
    // sorted.
    value["zeta"] = 1;
    value["alpha"] = 2;
    EXPECT_EQ(write(value), "{\n  \"zeta\": 1,\n  \"alpha\": 2\n}");
}

TEST(WriteJsonPy, IntegersInFull) {
    // The extremes of both 64-bit types come out in all their digits, with no switch to a
    // floating-point form.
    EXPECT_EQ(write(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(write(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(write(Json(0)), "0");
    EXPECT_EQ(write(Json(-7)), "-7");
}

TEST(WriteJsonPy, Floats) {
    // Each expected text is the shortest digits that read back to the same double, with ".0" added
    // to whole values. Exponent form is used below 1e-4 and from 1e16 on, with no "+" and no
    // padding in the exponent. So 0.0001 stays positional while the double just below it gives
    // 9.999999999999999e-5, and 9999999999999998.0 stays positional while 1e16 does not.
    // Infinities and NaN become bare words.
    const std::pair<double, std::string_view> cases[] = {
        {3.0, "3.0"},
        {1.0, "1.0"},
        {0.5, "0.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-5"},
        {1.25e-7, "1.25e-7"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456.789, "123456.789"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-2.5e-300, "-2.5e-300"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {std::nextafter(0.0001, 0.0), "9.999999999999999e-5"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    // The expected text is streamed as the failure message, naming the failing row.
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(write(Json(value)), expected) << expected;
    }
}

TEST(EscapeJsonAscii, Table) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", R"("")"},
        {"plain / text", R"("plain / text")"},
        {"\"\\", R"("\"\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\v\x1f", R"("\u000b\u001f")"},
        {std::string_view("\0", 1), R"("\u0000")"},
        {"\x7f~", R"("\u007f~")"},
        {"\xc3\xa9", R"("\u00e9")"},
        {"\xe2\x80\xa8\xef\xbf\xbf", R"("\u2028\uffff")"},
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
        {"a\xffz", R"("a\ufffdz")"},  // a byte that is not UTF-8
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(escape(text), expected) << expected;
    }
}

TEST(WriteNewlineIndent, TwoBlanksPerLevel) {
    std::string out = "x";
    // write_newline_indent appends a newline and then two blanks per level: level 0 gives "\n"
    // alone, level 2 gives "\n" and four blanks.
    write_newline_indent(0, out);
    write_newline_indent(2, out);
    EXPECT_EQ(out, "x\n\n    ");
}

}  // namespace
}  // namespace tessivo::desktop

namespace tessivo::desktop {
namespace {

// Unlike escape_json_ascii, to_json_pretty leaves UTF-8 and DEL as they are, escaping only quote,
// backslash and controls below 0x20; the document ends with a newline.
TEST(ToJsonPretty, KeepsUtf8AndEscapesOnlyControls) {
    nlohmann::ordered_json value = {{"name", "Jürgen \"J\" \\ \x01\x7f"},
                                    {"list", nlohmann::ordered_json::array()},
                                    {"size", 1.2},
                                    {"n", 3}};
    EXPECT_EQ(to_json_pretty(value),
              "{\n  \"name\": \"Jürgen \\\"J\\\" \\\\ \\u0001\x7f\",\n  \"list\": [],\n"
              "  \"size\": 1.2,\n  \"n\": 3\n}\n");
}

}  // namespace
}  // namespace tessivo::desktop

namespace tessivo::desktop {
namespace {

// The pieces of a result printed one element at a time, joined, against the whole result.
TEST(PrettyJsonPieces, JoinedTheyAreTheWholeResult) {
    // One hit carrying escapes, a surrogate-pair character, bytes that are not UTF-8, and empty
    // and nested containers, so every piece is tried on awkward content.
    const Json hit = {{"id", "local:ab"},
                      {"subject", "Caf\u00e9 \"CV\"\t\x01\x1f\\ line\nbreak \xF0\x9F\x98\x80"},
                      {"bad", std::string("\xff\xfe")},
                      {"none", Json::array()},
                      {"inner", Json{{"k", Json::array({1, "x"})}, {"o", Json::object()}}},
                      {"flag", false}};
    struct Case {
        Json members;
        std::vector<Json> elements;
    };
    // The cases cover no elements, one, several of mixed kinds, and empty members both with and
    // without elements.
    const Case cases[] = {
        {Json{{"criteria", Json{{"keywords", Json::array({"a"})}}}, {"count", 0}}, {}},
        {Json{{"criteria", Json::object()}, {"count", 1}}, {hit}},
        {Json{{"csv", "out/\u00fc.csv"}, {"count", 3}}, {hit, Json::object(), Json("text")}},
        {Json::object(), {}},
        {Json::object(), {Json::array(), hit}},
    };
    for (const Case& c : cases) {
        Json whole = c.members;
        // The list is added after the members, so in the whole object it is the last key, where
        // the head places it.
        whole["items"] = Json::array();
        for (const Json& element : c.elements) whole["items"].push_back(element);
        // The head sees only the members and the list's key; each element is then appended by its
        // own call, with first true only for the first element.
        std::string pieces = pretty_json_head(c.members, "items");
        bool first = true;
        for (const Json& element : c.elements) {
            append_pretty_json_element(element, first, pieces);
            first = false;
        }
        // The tail is told whether any element was written, since to_json_pretty closes an empty
        // list as [] on the key's line but a filled list on a line of its own.
        pieces += pretty_json_tail(!c.elements.empty());
        // On a mismatch the whole value is dumped on one line to show which case failed.
        EXPECT_EQ(pieces, to_json_pretty(whole)) << whole.dump();
    }
}

}  // namespace
}  // namespace tessivo::desktop
