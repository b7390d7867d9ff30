/*
 * Checks walk_tree and path_status against real files made in a temporary folder. The walk helper
 * gathers every path the visitor receives, with the root cut off, and threads one VisitedFolders
 * through each call so a later walk can show what an earlier one remembered. The tests require
 * that links of every kind are passed over, that entries come depth first in byte order, that a
 * root given as a link is still entered, and that a missing root or a file given as the root
 * yields nothing.
 */
#include "platform/dirwalk.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../support/temp_dir.hpp"

namespace tessivo::platform {
namespace {

using testing_support::TempDir;

// Each path loses root.size() leading bytes, so for a root of "/t/root" the path "/t/root/a/z" is
// stored as "/a/z". The check inside requires each path to end in a slash and then the name passed
// with it.
std::vector<std::string> walk(const std::string& root, VisitedFolders& visited) {
    std::vector<std::string> seen;
    walk_tree(root, visited, [&](const std::string& path, std::string_view name) {
        EXPECT_TRUE(path.ends_with("/" + std::string(name)));
        seen.push_back(path.substr(root.size()));
    });
    return seen;
}

TEST(WalkTree, DepthFirstInByteOrderWithoutLinks) {
    TempDir dir;
    dir.write("root/b", "");
    dir.write("root/a/z", "");
    dir.write("root/a/y/x", "");
    dir.write("root/B", "");
    dir.write("root/\xc3\xa9", "");  // é sorts after every ASCII name
    dir.write("elsewhere/INBOX", "");
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "root/link-folder").c_str()), 0);
    ASSERT_EQ(symlink((dir / "elsewhere/INBOX").c_str(), (dir / "root/link-file").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "root/dangling").c_str()), 0);

    VisitedFolders visited;
    // "B" sorts before "a" and "b" by byte value. "/a/y/x" comes before "/a/z" because the
    // subfolder y is entered at its own place in the order, not after the files beside it. None of
    // the three links appears, whether to a folder, to a file or to nothing.
    EXPECT_EQ(walk(dir / "root", visited),
              (std::vector<std::string>{"/B", "/a/y/x", "/a/z", "/b", "/\xc3\xa9"}));
    // Folders already entered are not entered again, from another root either.
    EXPECT_TRUE(walk(dir / "root/a", visited).empty());
}

TEST(WalkTree, RootMayBeALinkAndMissingRootsAddNothing) {
    TempDir dir;
    dir.write("real/f", "");
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);
    VisitedFolders visited;
    // Only the root may be a link; "/f" is reached through "alias". A missing root and a regular
    // file given as the root both add nothing.
    EXPECT_EQ(walk(dir / "alias", visited), std::vector<std::string>{"/f"});
    EXPECT_TRUE(walk(dir / "missing", visited).empty());
    EXPECT_TRUE(walk(dir / "real/f", visited).empty());
}

TEST(PathStatus, KindsSizesAndLinks) {
    TempDir dir;
    const std::string file = dir.write("f", "12345");
    ASSERT_EQ(symlink(file.c_str(), (dir / "l").c_str()), 0);
    // The second argument says whether a final link is followed: true describes the target, a
    // 5-byte regular file, and false describes the link itself. A missing path gives an empty
    // optional.
    auto followed = path_status(dir / "l", true);
    ASSERT_TRUE(followed.has_value());
    EXPECT_EQ(followed->kind, EntryKind::Regular);
    EXPECT_EQ(followed->size, 5u);
    EXPECT_EQ(path_status(dir / "l", false)->kind, EntryKind::Symlink);
    EXPECT_EQ(path_status(dir.path(), false)->kind, EntryKind::Directory);
    EXPECT_FALSE(path_status(dir / "missing", true).has_value());
}

}  // namespace
}  // namespace tessivo::platform
