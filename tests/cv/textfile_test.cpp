#include "cv/textfile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "../printable.hpp"

namespace tessivo::cv {
namespace {

using namespace std::string_view_literals;
using testing_support::printable;

TEST(DecodeTextFile, TriesUtf8ThenUtf16ThenCp1252ThenLatin1) {
    const struct {
        std::string_view bytes;
        std::string_view text;
    } cases[] = {
        {"Hello", "Hello"},
        {"\xEF\xBB\xBFHi", "Hi"},      // UTF-8 mark dropped
        {"\xEF\xBB\xBF", ""},          // only the mark
        {"Zo\xC3\xAB", "Zo\xC3\xAB"},  // valid UTF-8 kept as it is
        {"\xFF\xFE"
         "H\0i\0"sv,
         "Hi"},                                   // UTF-16 little-endian with mark
        {"\xFE\xFF\0H\0i"sv, "Hi"},               // big-endian
        {"\xFF\xFE", ""},                         // a mark and nothing else
        {"H\0i\0"sv, "H\0i\0"sv},                 // UTF-16 without mark is valid UTF-8
        {"caf\xE9", "\xE6\x85\xA3\xEE\xA5\xA6"},  // even length: read as UTF-16LE
        {"caf\xE9!", "caf\xC3\xA9!"},             // odd length: cp1252
        {"\x80", "\xE2\x82\xAC"},                 // cp1252 euro sign
        {"A\x81"
         "B",
         "A\xC2\x81"
         "B"},  // undefined in cp1252: Latin-1
        {"\xFF\xFE\0\xD8"
         "A\0"sv,
         "\xC3\xBF\xC3\xBE\0\xC3\x98"
         "A\0"sv},                                                   // unpaired: cp1252
        {"\xFF\xFE=\xD8\0\xDE"sv, "\xF0\x9F\x98\x80"},               // surrogate pair U+1F600
        {"\xEF\xBB\xBF\xFF!", "\xC3\xAF\xC2\xBB\xC2\xBF\xC3\xBF!"},  // mark kept when UTF-8 fails
        {"\xC0\xAF", "\xEA\xBF\x80"},                                // overlong UTF-8 is not UTF-8
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},            // nor is an encoded surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable(decode_text_file(c.bytes)), printable(c.text)) << printable(c.bytes);
    }
}

// Only the characters kept are made, but the whole data still picks the decoder.
TEST(DecodeTextFile, OnlyTheFirstCharactersAreMade) {
    const struct {
        std::string_view what;
        std::string_view bytes;
        std::string_view first_three;
    } cases[] = {
        {"UTF-8", "h\xC3\xA9llo w\xC3\xB6rld"sv, "h\xC3\xA9l"sv},
        {"UTF-16 with a mark",
         "\xFF\xFE"
         "a\0\x3D\xD8\x00\xDE"
         "b\0c\0"sv,
         "a\xF0\x9F\x98\x80"
         "b"sv},
        {"UTF-16 with an unpaired surrogate past the cut is cp1252",
         "\xFF\xFE"
         "a\0b\0c\0\x00\xD8"sv,
         "\xC3\xBF\xC3\xBE"
         "a"sv},
        {"cp1252",
         "\x80"
         "ab\x9C"
         "c"sv,
         "\xE2\x82\xAC"
         "ab"sv},
        {"a byte cp1252 leaves undefined past the cut makes it Latin-1",
         "\x80"
         "ab\x81"
         "c"sv,
         "\xC2\x80"
         "ab"sv},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable(decode_text_file(c.bytes, 3)), printable(c.first_three)) << c.what;
        EXPECT_TRUE(decode_text_file(c.bytes).starts_with(c.first_three)) << c.what;
    }
    EXPECT_EQ(decode_text_file("abc"sv, 0), "");
}

TEST(DecodeUtf16Bom, RefusesOddLengthAndUnpairedSurrogates) {
    const struct {
        std::string_view bytes;
        std::optional<std::string_view> text;
    } cases[] = {
        {"", ""},
        {"\xFE\xFF", ""},
        {"A\0"sv, "A"},
        {"\xFE\xFF\xFE\xFF"sv, "\xEF\xBB\xBF"},  // only one mark is removed
        {"\xFF\xFE"
         "A"sv,
         std::nullopt},  // odd after the mark
        {"A"sv, std::nullopt},
        {"\x00\xDC"sv, std::nullopt},                        // low surrogate first
        {"\x00\xD8"sv, std::nullopt},                        // high surrogate at the end
        {"\x00\xD8\x00\xD8"sv, std::nullopt},                // two high surrogates
        {"\xFE\xFF\xDB\xFF\xDF\xFF"sv, "\xF4\x8F\xBF\xBF"},  // U+10FFFF big-endian
    };
    for (const auto& c : cases) {
        const std::optional<std::string> got = decode_utf16_bom(c.bytes);
        ASSERT_EQ(got.has_value(), c.text.has_value()) << printable(c.bytes);
        if (got) {
            EXPECT_EQ(printable(*got), printable(*c.text)) << printable(c.bytes);
        }
    }
}

}  // namespace
}  // namespace tessivo::cv
