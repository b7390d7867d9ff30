#include "binascii.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivo::binascii {
namespace {

using namespace std::literals;

struct BytesCase {
    std::string_view input;
    std::string_view expected;
};

struct MaybeCase {
    std::string_view input;
    std::optional<std::string> expected;  // none: the decoder fails
};

TEST(DecodeQuotedPrintable, Table) {
    const BytesCase cases[] = {
        {"a=3Db", "a=b"},
        {"a=3db", "a=b"},
        {"x=\ny", "xy"},
        {"x=\r\ny", "xy"},
        {"x=\r junk\ny", "xy"},
        {"x=\r", "x"},
        {"x=\r no lf", "x"},
        {"x==y", "x=y"},
        {"x=", "x"},
        {"x=4", "x=4"},
        {"x=G1", "x=G1"},
        {"x=4G", "x=4G"},
        {"a_b", "a_b"},
        {"=00=FF", "\x00\xff"sv},
        {"=\n=\n", ""},
        {"===41", "=A"},
        {"= x", "= x"},
        {"", ""},
        {"plain\r\ntext", "plain\r\ntext"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_quoted_printable(c.input), c.expected) << c.input;
    }
}

TEST(SplitLinesBytes, Table) {
    const std::pair<std::string_view, std::vector<std::string_view>> cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"\n", {""}},
        {"a\r\nb\rc\n", {"a", "b", "c"}},
        {"a\n\n", {"a", ""}},
        {"a\n\rb", {"a", "", "b"}},
        {"a\r\r\nb", {"a", "", "b"}},
        {"a\vb\fc\x1cz", {"a\vb\fc\x1cz"}},  // bytes split at CR and LF only
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(split_lines_bytes(input), expected) << input;
    }
}

TEST(SplitLinesBytes, ReturnsViewsIntoInput) {
    const std::string data = "ab\ncd";
    const auto lines = split_lines_bytes(data);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].data(), data.data() + 3);
}

TEST(DecodeBase64, Strict) {
    const MaybeCase cases[] = {
        {"QQ==", "A"},
        {"QUJD", "ABC"},
        {"QUI=", "AB"},
        {"", ""},
        {"QQ=", std::nullopt},
        {"=QQ==", std::nullopt},
        {"QQ==QQ==", std::nullopt},
        {"Q Q==", std::nullopt},
        {"QQ==\n", std::nullopt},
        {"QUJDR", std::nullopt},
        {"QUJD=", std::nullopt},
        {"Q=Q=", std::nullopt},
        {"QQ=A", std::nullopt},
        {"QQ===", std::nullopt},
        {"-_==", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_base64(c.input, true), c.expected) << c.input;
    }
}

TEST(DecodeBase64, Lenient) {
    // Data after a completed pad is ignored; a lone last character fails.
    const MaybeCase cases[] = {
        {"Q Q==", "A"},           {"QQ==QQ==", "A"},     {"Q=Q==", "A"},
        {"=QQ==", "A"},           {"QUJD=", "ABC"},      {"QU\r\nJD", "ABC"},
        {"\xffQUJD\x80", "ABC"},  {"QQ=", std::nullopt}, {"QUJDR", std::nullopt},
        {"QUJDRE", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_base64(c.input, false), c.expected) << c.input;
    }
}

TEST(DecodeBase64Lenient, RepairsPaddingOrGivesInputBack) {
    const BytesCase cases[] = {
        {"QQ", "A"},         // padded to 'QQ=='
        {"QUI", "AB"},       // padded to 'QUI='
        {"QQ=", "A"},        // padded to 'QQ=='
        {"QUJD*", "ABC"},    // strays: decoded without padding
        {"QU*JD*", "ABC"},   // strays: decoded without padding
        {"Q*Q", "A"},        // strays and missing padding: "==" appended
        {"QUJDR", "QUJDR"},  // cannot be decoded: unchanged
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_base64_lenient(c.input), c.expected) << c.input;
    }
}

TEST(DecodeBase64Body, ReadsTheLinesJoinedWithoutCopyingThem) {
    // Line ends count nowhere, neither for the padding repair nor in the bytes given back.
    const BytesCase cases[] = {
        {"QU\r\nJD\r\n", "ABC"},    {"Q\nQ", "A"},  // 'QQ', padded
        {"QUJ\r\nD*\n", "ABC"},  // a stray, not the line ends, keeps it from the strict try
        {"QUJ\r\nDR\r\n", "QUJDR"}, {"\r\n\n", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_base64_body(c.input), c.expected) << c.input;
        EXPECT_EQ(decoded_base64_body_size(c.input), c.expected.size()) << c.input;
    }
}

TEST(DecodeUuLine, Table) {
    const MaybeCase cases[] = {
        {"#0V%T\n", "Cat"},
        {"#0V%T", "Cat"},
        {" ", ""},
        {"`", ""},
        {" \n", ""},
        {"#0V%T!\r\n", std::nullopt},  // trailing garbage
        {"#0V%T `\r\n", "Cat"},
        {"#0V{T", std::nullopt},  // 0x7B among the characters read
        {"#0V\x1fT", std::nullopt},
        {"#0V", "C`\x00"s},  // missing characters are zero bits
        {"!", "\x00"s},
        {" x", std::nullopt},         // nothing to read, but garbage after the count
        {"", std::string(32, '\0')},  // an empty line reads as count byte 0
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_uu_line(c.input), c.expected) << c.input;
    }
}

TEST(DecodeUuLine, CompletesAShortFullLineWithZeroBits) {
    // 'M' announces 45 bytes (60 characters); only 40 follow.
    const std::string line = "M" + std::string(40, '!') + "\n";
    const auto decoded = decode_uu_line(line);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), 45u);
    // '!' is value 1: every three bytes 0x04 0x10 0x41 while characters last.
    EXPECT_EQ(decoded->substr(0, 3), "\x04\x10\x41");
    EXPECT_EQ(decoded->substr(30), std::string(15, '\0'));
}

}  // namespace
}  // namespace tessivo::binascii
