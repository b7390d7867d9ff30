/*
 * Tests header lookup by name and the ownership rules of Bytes. header_value and find_header pick
 * the first field whose name matches with ASCII-only case folding, and header_value turns high
 * bytes into U+FFFD. Static assertions fix at compile time which arguments may build a Bytes, and
 * a runtime test shows a substring of an owned Bytes outliving its source.
 */
#include "mime/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessivo::mime {
namespace {

TEST(HeaderValue, FindsTheFirstFieldIgnoringAsciiCase) {
    const std::vector<HeaderField> headers = {
        {"From", Bytes("a@example.org")},
        {"SUBJECT", Bytes("first")},
        {"Subject", Bytes("second")},
        {"X-\xc3\x84rger", Bytes("umlaut")},
    };
    struct Case {
        std::string_view name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"subject", "first"},
        {"Subject", "first"},
        {"from", "a@example.org"},
        {"to", std::nullopt},
        {"subjec", std::nullopt},
        {"X-\xc3\x84rger", "umlaut"},
        // Only ASCII letters fold: the lower-case umlaut is another byte sequence.
        {"x-\xc3\xa4rger", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(header_value(headers, c.name), c.expected) << c.name;
    }
    // find_header returns a pointer into the vector itself, so the first of the two Subject
    // fields, at index 1, is the expected address.
    EXPECT_EQ(find_header(headers, "subject"), &headers[1]);
    EXPECT_EQ(find_header(headers, "none"), nullptr);
}

TEST(HeaderValue, ReplacesEveryHighByteWithReplacementCharacter) {
    const std::vector<HeaderField> headers = {{"Subject", Bytes("caf\xc3\xa9 \xff!")}};
    // Each byte is replaced on its own: the two bytes of the UTF-8 é give two U+FFFD, and \xff
    // gives a third.
    EXPECT_EQ(header_value(headers, "subject"), "caf\ufffd\ufffd \ufffd!");
}

// A Bytes views its argument, so a temporary std::string must not become one; views and
// lvalues still do, explicitly.
template <typename T>
constexpr bool kBraceConvertible = requires(void (*take)(Bytes), T&& value) {
    take({std::forward<T>(value)});
};
template <typename T>
constexpr bool kBraceConstructible = requires(T&& value) {
    Bytes{std::forward<T>(value)};
};
static_assert(!std::is_constructible_v<Bytes, std::string>);
static_assert(!kBraceConvertible<std::string>);
static_assert(!kBraceConstructible<std::string>);
static_assert(!std::is_convertible_v<std::string_view, Bytes>);
static_assert(std::is_constructible_v<Bytes, const std::string&>);
static_assert(std::is_constructible_v<Bytes, const char*>);
static_assert(kBraceConstructible<std::string&>);

TEST(Bytes, SubstrKeepsOwnedBytesAlive) {
    Bytes part;
    {
        Bytes whole = Bytes::owned("hello world");
        // whole is destroyed at the end of this block, so part must keep the owned storage alive
        // itself for the check below to read "world".
        part = whole.substr(6);
    }
    EXPECT_EQ(part.view(), "world");
    // A Bytes built from a literal views it, and substr(1, 1) takes one byte starting at offset 1.
    EXPECT_EQ(Bytes("abc").substr(1, 1).view(), "b");
}

}  // namespace
}  // namespace tessivo::mime
