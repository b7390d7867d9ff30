/*
 * Checks Folder, a handle on one opened directory through which subfolders, new files, reads,
 * removals, renames and links are all made. The tests require that no operation follows a symbolic
 * link, that new names never replace existing ones, and that failures come back as errno values.
 * ALinkSwappedInAfterTheOpen shows that work keeps going into the opened directory after it is
 * renamed and a link takes its old name. RenamesAndLinksOnlyToFreeNames runs a second time in test
 * builds with TESSIVO_TEST_NO_LINKS set.
 */
#include "platform/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "../support/fake_environment.hpp"
#include "../support/temp_dir.hpp"

namespace tessivo::platform {
namespace {

using testing_support::read_file;
using testing_support::ScopedProcessVariable;
using testing_support::TempDir;

TEST(Folder, SubfoldersAreRealFoldersNeverLinks) {
    TempDir dir;
    auto folder = Folder::open(dir.path());
    ASSERT_TRUE(folder);
    dir.make_folder("existing");
    dir.make_folder("elsewhere");
    dir.write("file", "x");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "link");
    std::filesystem::create_symlink(dir / "ghost", dir / "dangling");
    // subfolder makes the folder when it is absent and opens it when it already exists.
    EXPECT_TRUE(folder->subfolder("new"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "new"));
    EXPECT_TRUE(folder->subfolder("existing"));
    // A link gives ELOOP whether its target exists or not. The dangling link's target is never
    // created, as the check on "ghost" confirms.
    EXPECT_EQ(folder->subfolder("link").error(), ELOOP);
    EXPECT_EQ(folder->subfolder("dangling").error(), ELOOP);
    EXPECT_EQ(folder->subfolder("file").error(), ENOTDIR);
    EXPECT_FALSE(std::filesystem::exists(dir / "ghost"));
}

TEST(Folder, NewFilesNeverReplaceOrFollowAnything) {
    TempDir dir;
    auto folder = Folder::open(dir.path());
    ASSERT_TRUE(folder);
    dir.write("taken", "keep");
    std::filesystem::create_symlink(dir / "ghost", dir / "dangling");
    // Any existing name is refused with EEXIST, a dangling link included, so "ghost" is not
    // created through it and "taken" is not truncated.
    EXPECT_EQ(folder->create_exclusive("taken").error(), EEXIST);
    EXPECT_EQ(folder->create_exclusive("dangling").error(), EEXIST);
    EXPECT_FALSE(std::filesystem::exists(dir / "ghost"));
    EXPECT_EQ(read_file(dir / "taken"), "keep");

    // write_all and close must both succeed before the content is read back by path.
    auto file = folder->create_exclusive("new", 0640);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all("data"));
    ASSERT_TRUE(file->close());
    EXPECT_EQ(read_file(dir / "new"), "data");
    folder->remove_file("new");
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

// Whoever can write where the folder was opened cannot redirect later files by putting a link in
// its place: they still go into the folder that was opened.
TEST(Folder, ALinkSwappedInAfterTheOpenIsNotFollowed) {
    TempDir dir;
    dir.make_folder("out");
    dir.make_folder("elsewhere");
    auto folder = Folder::open(dir / "out");
    ASSERT_TRUE(folder);
    // Once the folder is open, its directory moves to "moved" and a link to "elsewhere" takes the
    // name "out". The subfolder and the file still land under "moved".
    std::filesystem::rename(dir / "out", dir / "moved");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "out");
    auto sub = folder->subfolder("APP_001");
    ASSERT_TRUE(sub);
    auto file = sub->create_exclusive("cv.pdf");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->close());
    EXPECT_TRUE(std::filesystem::exists(dir / "moved/APP_001/cv.pdf"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

// A data file is read only when it is a regular file in the folder itself: never through a
// link, never a folder or a FIFO, never past its bound.
TEST(Folder, ReadsOnlyRegularFilesWithinTheirBound) {
    TempDir dir;
    auto folder = Folder::open(dir.path());
    ASSERT_TRUE(folder);
    dir.write("five", "12345");
    dir.make_folder("sub");
    std::filesystem::create_symlink(dir / "five", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Each name is paired with what a read bounded at 5 bytes must give: the content, or ENOENT,
    // ELOOP, EISDIR or EINVAL for a missing name, a link, a folder and a FIFO.
    const std::pair<const char*, std::expected<std::string, int>> cases[] = {
        {"five", "12345"},
        {"missing", std::unexpected(ENOENT)},
        {"link", std::unexpected(ELOOP)},
        {"sub", std::unexpected(EISDIR)},
        {"fifo", std::unexpected(EINVAL)},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(folder->read_file(name, 5), expected) << name;
    // The 5-byte file reads under a bound of 5 but gives EFBIG under 4, so a file exactly at the
    // bound is accepted.
    EXPECT_EQ(folder->read_file("five", 4), std::unexpected(EFBIG));
}

TEST(Folder, RenamesAndLinksOnlyToFreeNames) {
    // Where the file system has neither the no-replace rename nor hard links (test builds can
    // act as one), the rename checks the name first.
    std::vector<std::optional<std::string>> file_systems = {std::nullopt};
#if defined(TESSIVO_TEST_ENDPOINTS)
    file_systems.emplace_back("1");
#endif
    // Runs with the variable left as the environment has it, then in test builds with it set to
    // "1".
    for (const std::optional<std::string>& no_links : file_systems) {
        SCOPED_TRACE(no_links ? "neither links nor the no-replace rename" : "this file system");
        const ScopedProcessVariable variable("TESSIVO_TEST_NO_LINKS", no_links);
        TempDir dir;
        auto folder = Folder::open(dir.path());
        ASSERT_TRUE(folder);
        dir.write("a", "A");
        dir.write("b", "B");
        std::filesystem::create_symlink("nowhere", dir / "link");
        EXPECT_EQ(folder->rename_new("a", "b"), std::unexpected(EEXIST));
        // A dangling link counts as a taken name.
        EXPECT_EQ(folder->rename_new("a", "link"), std::unexpected(EEXIST));
        // On the no-links road link_new fails with EPERM, where otherwise it fails with EEXIST for
        // the taken name. Either way "b" keeps its content.
        EXPECT_EQ(folder->link_new("a", "b"), std::unexpected(no_links ? EPERM : EEXIST));
        EXPECT_EQ(read_file(dir / "b"), "B");
        // A free name succeeds, and the old name is gone afterwards.
        ASSERT_TRUE(folder->rename_new("a", "c"));
        EXPECT_FALSE(std::filesystem::exists(dir / "a"));
        EXPECT_EQ(read_file(dir / "c"), "A");
    }
}

}  // namespace
}  // namespace tessivo::platform
