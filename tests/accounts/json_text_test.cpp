/*
 * Tests the JSON text layer used by accounts: how doubles are printed, how the compact and pretty
 * writers escape strings and lay out containers, and what the parser accepts. The parser must take
 * exactly one value with only JSON whitespace around it. It must refuse nesting deeper than
 * kMaxJsonDepth and containers with more than kMaxJsonElements members. json_object and parsed
 * objects keep members in the order they were written.
 */
#include "accounts/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tessivo::accounts {
namespace {

// A double and the exact text append_json_float must append for it.
struct FloatCase {
    double value;
    const char* text;
};

// The cases mark both switch points: 0.00001 stays positional but 1e-6 does not, and
// 9999999999999998.0 stays positional but 1e16 does not. Whole numbers keep a trailing ".0",
// exponents carry no plus sign or padding, and infinity and NaN both become null.
TEST(JsonFloat, ShortestFormPositionalFromTenToTheMinusFiveBelowTenToTheSixteen) {
    const FloatCase cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {1700000000.25, "1700000000.25"},
        {1700000000.0, "1700000000.0"},
        {0.00001, "0.00001"},
        {0.0001, "0.0001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {-2.5e-9, "-2.5e-9"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.25e17, "1.25e17"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const FloatCase& c : cases) {
        // A fresh string per case, since append_json_float appends and would otherwise keep the
        // previous case's text.
        std::string out;
        append_json_float(c.value, out);
        EXPECT_EQ(out, c.text) << c.text;
    }
}

TEST(JsonWriters, EscapeOnlyQuotesBackslashAndControlsAndKeepUtf8) {
    Json value = Json::object();
    // The key holds a quote and a backslash, so escaping is checked on keys as well as values.
    value["k\"\\"] = "\b\t\n\f\r\x01\x1f\x7f é \xF0\x9F\x98\x80 /";
    value["list"] = Json::array({1, -2, 3.5, true, nullptr, Json::object(), Json::array()});
    value["bad"] = std::string("a\xFFz");  // not UTF-8: written as U+FFFD
    std::string compact;
    write_json_compact(value, compact);
    // The members come out as k, list, bad: the order they were inserted in, not sorted.
    EXPECT_EQ(compact,
              "{\"k\\\"\\\\\":\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é \xF0\x9F\x98\x80 /\","
              "\"list\":[1,-2,3.5,true,null,{},[]],\"bad\":\"a\xEF\xBF\xBDz\"}");
    std::string pretty;
    write_json_pretty(Json::object({{"a", Json::array({1, Json::object({{"b", "c"}})})}}), pretty);
    // Two spaces of indent per level, ": " after each key, and one element per line with no
    // trailing newline.
    EXPECT_EQ(pretty, "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"c\"\n    }\n  ]\n}");
}

TEST(JsonParse, OneValueWithJsonWhitespaceOnly) {
    EXPECT_TRUE(parse_json_text(" \t\r\n[1] \n"));
    // Each is refused: bytes before the value, trailing text, a second value, empty input, a
    // trailing comma, a form feed (not JSON whitespace) and a comment.
    for (std::string_view text :
         {"\xEF\xBB\xBF[]", "[] x", "[][]", "", "[1,]", "\f[]", "// c\n[]"}) {
        EXPECT_FALSE(parse_json_text(text)) << text;
    }
}

TEST(JsonParse, ARepeatedKeyKeepsItsFirstPlaceAndItsLastValue) {
    auto value = parse_json_text(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(value);
    // "a" stays in first place but carries the value 3 from its second occurrence.
    EXPECT_EQ(value->dump(), R"({"a":3,"b":2})");
}

TEST(JsonParse, RefusesDeepNestingAndHugeContainers) {
    const auto nested = [](size_t depth) {
        // nested(d) opens d arrays and closes them, so kMaxJsonDepth levels pass and one more
        // fails.
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(parse_json_text(nested(kMaxJsonDepth)));
    EXPECT_FALSE(parse_json_text(nested(kMaxJsonDepth + 1)));

    const auto array_of = [](size_t count) {
        std::string text = "[0";
        // array_of(n) holds exactly n zeros: the first comes with "[0" and the loop adds n - 1.
        for (size_t i = 1; i < count; ++i) text += ",0";
        return text + "]";
    };
    EXPECT_TRUE(parse_json_text(array_of(kMaxJsonElements)));
    EXPECT_FALSE(parse_json_text(array_of(kMaxJsonElements + 1)));
    // Brackets and commas inside strings are text, not structure.
    std::string quoted = "[\"" + std::string(kMaxJsonElements + 1, ',') + "\\\"" +
                         std::string(kMaxJsonDepth + 1, '[') + "\"]";
    // The escaped quote means the string does not end early, so the surplus commas and brackets
    // after it must still be read as text.
    EXPECT_TRUE(parse_json_text(quoted));
}

// An object of `count` members "k0", "k1", ...; `repeat` gives every member the key "k".
std::string object_of(size_t count, bool repeat = false) {
    std::string text = "{";
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        text += repeat ? std::string("\"k\"") : "\"k" + std::to_string(i) + '"';
        text += ":" + std::to_string(i);
    }
    return text + "}";
}

// The member bound holds for objects too, repeated keys included, as the writers' check counts
// them; an object at the bound keeps its members in text order and is found by key.
TEST(JsonParse, ObjectsUpToTheMemberBound) {
    auto full = parse_json_text(object_of(kMaxJsonElements));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), kMaxJsonElements);
    EXPECT_EQ(full->begin().key(), "k0");
    // Together with the last key being "k9999", this pins kMaxJsonElements at 10000.
    EXPECT_EQ((*full)["k9999"], 9999);
    EXPECT_EQ(std::prev(full->end()).key(), "k9999");
    EXPECT_FALSE(parse_json_text(object_of(kMaxJsonElements + 1)));
    // Repeated keys count as written, not as distinct keys, so this is refused even though it
    // would collapse to one member.
    EXPECT_FALSE(parse_json_text(object_of(kMaxJsonElements + 1, /*repeat=*/true)));
    auto repeated = parse_json_text(object_of(kMaxJsonElements, /*repeat=*/true));
    ASSERT_TRUE(repeated);
    // All members share the key "k", so only the last value, 9999, remains.
    EXPECT_EQ(repeated->dump(), "{\"k\":9999}");
    // Nested objects are counted each on their own.
    EXPECT_TRUE(parse_json_text("[" + object_of(kMaxJsonElements) + "," +
                                object_of(kMaxJsonElements) + "]"));
}

// The shape of a hostile token reply: hundreds of thousands of keys within the 10 MiB cap.
TEST(JsonParse, AReplyOfManyKeysIsRefused) {
    std::string reply = "{";
    // 800,000 members is far above the member bound; hex keys keep the text short.
    for (size_t i = 0; i < 800'000; ++i) reply += fmt::format("\"{:x}\":0,", i);
    // Turns the trailing comma into the closing brace.
    reply.back() = '}';
    // The text stays under 10 MiB, so the refusal must come from the member bound and not from a
    // size cap.
    ASSERT_LT(reply.size(), size_t{10} << 20);
    EXPECT_FALSE(parse_json_text(reply));
    // The same object one level down is refused too.
    EXPECT_FALSE(parse_json_text("{\"a\":" + reply + "}"));
}

TEST(JsonObject, KeepsTheMembersInTheirOrder) {
    std::vector<std::pair<std::string, Json>> members;
    members.emplace_back("z", 1);
    members.emplace_back("a", Json::array({2}));
    const Json object = json_object(std::move(members));
    // "z" stays before "a", and the value is found by key.
    EXPECT_EQ(object.dump(), R"({"z":1,"a":[2]})");
    EXPECT_EQ(object["a"], Json::array({2}));
    // An empty member list gives an empty object.
    EXPECT_EQ(json_object({}).dump(), "{}");
}

}  // namespace
}  // namespace tessivo::accounts
