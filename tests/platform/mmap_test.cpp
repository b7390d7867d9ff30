#include "platform/mmap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "../support/temp_dir.hpp"

namespace tessivo::platform {
namespace {

using testing_support::TempDir;

TEST(MapFile, MapsTheWholeFile) {
    TempDir dir;
    const std::string content(10000, 'x');
    auto map = map_file(dir.write("f", content));
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(map->bytes(), content);
    EXPECT_FALSE(map->damaged());
}

TEST(MapFile, EmptyFileHasNoBytes) {
    TempDir dir;
    auto map = map_file(dir.write("empty", ""));
    ASSERT_TRUE(map.has_value());
    EXPECT_TRUE(map->bytes().empty());
}

TEST(MapFile, ErrorsAreErrno) {
    TempDir dir;
    EXPECT_EQ(map_file(dir / "missing").error(), ENOENT);
    EXPECT_EQ(map_file(dir.make_folder("folder")).error(), ENODEV);
}

// Reading every byte of a map whose file was cut short must neither crash nor stop: the lost
// pages read as zeros and the map says it was damaged.
TEST(MapFile, TruncatedWhileMappedReadsZerosInsteadOfCrashing) {
    TempDir dir;
    const long page = sysconf(_SC_PAGESIZE);
    const std::string path = dir.write("f", std::string(4 * static_cast<size_t>(page), 'a'));
    auto map = map_file(path);
    ASSERT_TRUE(map.has_value());
    ASSERT_EQ(truncate(path.c_str(), page + 10), 0);

    size_t sum = 0;
    for (char c : map->bytes()) sum += static_cast<unsigned char>(c);
    EXPECT_TRUE(map->damaged());
    // The first page and the cut page's first 10 bytes survive; the rest of the cut page reads
    // as zeros without a fault, the pages after it through the guard.
    EXPECT_EQ(sum, static_cast<size_t>(page + 10) * 'a');

    // A second map of the same path is a fresh, undamaged view of what is left.
    auto again = map_file(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->bytes().size(), static_cast<size_t>(page + 10));
    EXPECT_FALSE(again->damaged());
}

TEST(MapFile, MovedMapKeepsItsGuard) {
    TempDir dir;
    const long page = sysconf(_SC_PAGESIZE);
    const std::string path = dir.write("f", std::string(3 * static_cast<size_t>(page), 'b'));
    FileMap moved;
    {
        auto map = map_file(path);
        ASSERT_TRUE(map.has_value());
        moved = std::move(*map);
    }
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    EXPECT_EQ(moved.bytes()[2 * static_cast<size_t>(page)], '\0');
    EXPECT_TRUE(moved.damaged());
}

// The guard handles faults in its own maps only; any other SIGBUS still ends the process.
TEST(MapFileDeathTest, OtherBusErrorsStillKill) {
    TempDir dir;
    auto map = map_file(dir.write("f", "abc"));
    ASSERT_TRUE(map.has_value());
    EXPECT_DEATH(raise(SIGBUS), "");
}

}  // namespace
}  // namespace tessivo::platform
