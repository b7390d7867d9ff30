#include "platform/fileops.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../support/temp_dir.hpp"

namespace tessivo::platform {
namespace {

using testing_support::TempDir;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string temp_name_for(const TempDir& dir, const std::string& name) {
    return dir / ("." + name + "." + std::to_string(::getpid()) + ".tmp");
}

TEST(ReplaceFile, ReplacesWholeAndLeavesNoTemporaryFile) {
    TempDir dir;
    std::ofstream(dir / "index.csv") << std::string(1000, 'x');
    ASSERT_TRUE(replace_file(dir / "index.csv", "new"));
    EXPECT_EQ(read_file(dir / "index.csv"), "new");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ReplaceFile, ClearsATemporaryFileLeftByAKilledRun) {
    TempDir dir;
    std::ofstream(temp_name_for(dir, "index.csv")) << "stale";
    ASSERT_TRUE(replace_file(dir / "index.csv", "fresh"));
    EXPECT_EQ(read_file(dir / "index.csv"), "fresh");
}

TEST(ReplaceFile, NeverRemovesALinkUnderTheTemporaryName) {
    TempDir dir;
    std::ofstream(dir / "target") << "keep";
    std::filesystem::create_symlink(dir / "target", temp_name_for(dir, "index.csv"));
    auto replaced = replace_file(dir / "index.csv", "data");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message, "File exists (os error 17)");
    EXPECT_EQ(read_file(dir / "target"), "keep");
}

TEST(CreateDirectories, MakesEveryMissingFolderAndRefusesAFile) {
    TempDir dir;
    EXPECT_TRUE(create_directories(dir / "a/b/c"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
    std::ofstream(dir / "file") << "x";
    auto refused = create_directories(dir / "file/sub");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Not a directory (os error 20)");
}

}  // namespace
}  // namespace tessivo::platform
