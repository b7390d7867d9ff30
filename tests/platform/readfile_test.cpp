/*
 * Checks read_small_file, which returns a file's bytes or an errno value. The size limit is
 * inclusive, and anything other than a regular file is refused without blocking.
 */
#include "platform/readfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "../support/bounded_wait.hpp"
#include "../support/temp_dir.hpp"

namespace tessivo::platform {
namespace {

using testing_support::TempDir;

// The NUL and the CR LF prove that bytes come back unchanged. A limit of 5 passes and 4 gives
// EFBIG, and an empty file passes even with a limit of 0.
TEST(ReadSmallFile, ReadsUpToTheLimitAndRefusesMore) {
    TempDir dir;
    const std::string bytes("a\0b\r\n", 5);
    dir.write("five", bytes);
    EXPECT_EQ(read_small_file(dir / "five", 5), bytes);
    EXPECT_EQ(read_small_file(dir / "five", 4), std::unexpected(EFBIG));
    dir.write("empty", "");
    EXPECT_EQ(read_small_file(dir / "empty", 0), std::string());
}

TEST(ReadSmallFile, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    EXPECT_EQ(read_small_file(dir / "missing", 10), std::unexpected(ENOENT));
    dir.make_folder("folder");
    EXPECT_EQ(read_small_file(dir / "folder", 10), std::unexpected(EISDIR));
    // A FIFO would block a plain open and read forever.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // This guard stays in scope until the test ends. If read_small_file blocks on the FIFO, it is
    // released after kWaitLimit and reported with this message instead of hanging the test.
    const auto unblock = testing_support::release_fifo_unless_done_within(
        testing_support::kWaitLimit, dir / "fifo", "read_small_file waited on the FIFO");
    EXPECT_EQ(read_small_file(dir / "fifo", 10), std::unexpected(EINVAL));
}

}  // namespace
}  // namespace tessivo::platform
