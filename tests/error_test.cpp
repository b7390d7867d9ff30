/*
 * Tests three helpers from error.hpp: the message that os_error builds, how excerpt shortens long
 * input, and the exit code of internal_fault.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tessivo {
namespace {

TEST(OsError, ShowsSystemTextAndCode) {
    // The system's text for the errno value comes first, then its number as "(os error 2)".
    EXPECT_EQ(os_error(ENOENT).message, "No such file or directory (os error 2)");
}

TEST(Excerpt, LongInputKeepsItsEnds) {
    const std::string e_acute = "\xC3\xA9";
    std::string two_hundred;
    for (int i = 0; i < 200; ++i) two_hundred += e_acute;  // characters, not bytes, count
    EXPECT_EQ(excerpt(""), "");
    EXPECT_EQ(excerpt(two_hundred), two_hundred);
    const std::string long_input = std::string(100, 'a') + "middle" + std::string(100, 'z');
    // Up to 200 characters are kept whole. Longer input keeps its first 100 and last 100
    // characters around an ellipsis, so the 100,007-byte path shows 201 characters and ends with
    // "/INBOX".
    EXPECT_EQ(excerpt(long_input), std::string(100, 'a') + "\u2026" + std::string(100, 'z'));
    const std::string path = "/" + std::string(100000, 'd') + "/INBOX";
    const std::string shown = excerpt(path);
    EXPECT_EQ(shown.size(), 200 + std::string_view("\u2026").size());
    EXPECT_TRUE(shown.ends_with("/INBOX"));
    EXPECT_TRUE(excerpt(two_hundred + e_acute).starts_with(two_hundred.substr(0, 200)));
}

TEST(InternalFault, ExitsWith101) {
    // The process exits with code 101, and the message must appear on standard error.
    EXPECT_EXIT(internal_fault("broken"), testing::ExitedWithCode(101), "broken");
}

}  // namespace
}  // namespace tessivo
