#include "error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tessivo {
namespace {

TEST(OsError, ShowsSystemTextAndCode) {
    EXPECT_EQ(os_error(ENOENT).message, "No such file or directory (os error 2)");
}

TEST(InternalFault, ExitsWith101) {
    EXPECT_EXIT(internal_fault("broken"), testing::ExitedWithCode(101), "broken");
}

}  // namespace
}  // namespace tessivo
