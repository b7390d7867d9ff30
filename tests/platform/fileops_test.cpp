/*
 * Checks the whole-file writers: replace_file, which puts new content under a data file's name in
 * one step, and WholeFile, which writes a file out of sight and names it only once it is complete,
 * together with hidden_name and create_directories. Each test that writes files runs once for
 * every road hidden_name_roads lists. In test builds the second road sets
 * TESSIVO_TEST_NO_UNNAMED_FILES through HiddenNamesOnly, so the file is first written under a
 * hidden dot name, as on a file system that cannot hold a file without a name. Results are judged
 * by content, by mode bits and by the exact sorted list of names left in the folder, which must
 * never hold a leftover temporary file.
 */
#include "platform/fileops.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "../support/fake_environment.hpp"
#include "../support/file_modes.hpp"
#include "../support/temp_dir.hpp"

namespace tessivo::platform {
namespace {

using testing_support::mode_of;
using testing_support::TempDir;
using testing_support::Umask;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the bytes unchanged. A file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry of `folder`, hidden ones included, sorted.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Sorting makes the comparisons independent of directory_iterator's order, which the standard
    // leaves unspecified.
    std::ranges::sort(names);
    return names;
}

// How whole files are made: as this file system allows, and in test builds as on one that
// cannot hold a file without a name.
std::vector<bool> hidden_name_roads() {
#if defined(TESSIVO_TEST_ENDPOINTS)
    return {false, true};
#else
    return {false};
#endif
}

// While this lives, whole files are made under hidden names only when `hidden_only` says so.
class HiddenNamesOnly {
  public:
    explicit HiddenNamesOnly(bool hidden_only)
        : variable_("TESSIVO_TEST_NO_UNNAMED_FILES",
                    hidden_only ? std::optional<std::string>("1") : std::nullopt) {}

  private:
    testing_support::ScopedProcessVariable variable_;
};

// The data files' atomic replacement, through the folder they are held in.
Result<void> replace_file(const TempDir& dir, const std::string& name, std::string_view content,
                          unsigned mode = 0600) {
    auto folder = Folder::open(dir.path());
    if (!folder) return std::unexpected(os_error(folder.error()));
    // The helper opens a Folder on the temporary directory, then replaces through it.
    // TakenHiddenName::Stale makes replace_file treat whatever sits under its hidden name as left
    // over from an earlier run, which the ClearsWhatAKilledRun test checks. The mode defaults to
    // 0600.
    return platform::replace_file(*folder, name, content, mode, TakenHiddenName::Stale);
}

TEST(ReplaceFile, ReplacesWholeAndLeavesNoTemporaryFile) {
    TempDir dir;
    std::ofstream(dir / "index.csv") << std::string(1000, 'x');
    ASSERT_TRUE(replace_file(dir, "index.csv", "new"));
    EXPECT_EQ(read_file(dir / "index.csv"), "new");
    // A count of exactly one entry means the replaced file, with no temporary name left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// What an earlier run of the same process id may have left under the data files' hidden name:
// a file or a link is replaced (the link never followed), a folder gives way to the next name.
TEST(ReplaceFile, ClearsWhatAKilledRunLeftUnderTheHiddenName) {
    struct Case {
        std::string left;  // "file", "link" or "folder"
        std::vector<std::string> names_after;
    };
    // This is hidden_name's first name, with no number. Its leading dot sorts it before
    // "index.csv" in names_after.
    const std::string first = hidden_name("index.csv");
    const Case cases[] = {
        {"file", {"index.csv", "target"}},
        {"link", {"index.csv", "target"}},
        {"folder", {first, "index.csv", "target"}},
    };
    for (bool hidden_only : hidden_name_roads()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", c.left, hidden_only ? "hidden name" : "no name"));
            const HiddenNamesOnly only(hidden_only);
            TempDir dir;
            dir.write("target", "keep");
            if (c.left == "file") dir.write(first, "stale");
            if (c.left == "link") std::filesystem::create_symlink(dir / "target", dir / first);
            // A folder with content inside cannot be cleared the way a file or a link is, so
            // replace_file must move on to the next numbered name and leave the folder standing,
            // as the folder case expects.
            if (c.left == "folder") dir.make_folder(first + "/inside");
            auto replaced = replace_file(dir, "index.csv", "fresh");
            ASSERT_TRUE(replaced) << replaced.error().message;
            EXPECT_EQ(read_file(dir / "index.csv"), "fresh");
            // "target" still holding "keep" shows the link was removed, not written through.
            EXPECT_EQ(read_file(dir / "target"), "keep");
            EXPECT_EQ(names_in(dir.path()), c.names_after);
        }
    }
}

TEST(ReplaceFile, DataFilesArePrivateUnlessAModeIsGiven) {
    TempDir dir;
    ASSERT_TRUE(replace_file(dir, "tokens", "secret"));
    EXPECT_EQ(mode_of(dir / "tokens"), 0600u);
    // A given mode overrides the 0600 default. Rewriting "tokens" afterwards without a mode gives
    // 0600 again.
    ASSERT_TRUE(replace_file(dir, "shared", "x", 0644));
    EXPECT_EQ(mode_of(dir / "shared"), 0644u);
    ASSERT_TRUE(replace_file(dir, "tokens", "again"));
    EXPECT_EQ(mode_of(dir / "tokens"), 0600u);
}

TEST(WholeFile, NamedOnlyWhenWholeAndNeverOverATakenName) {
    // A fixed umask of 022 makes the expected 0644 of a file named without an explicit mode
    // independent of the umask the test run inherits.
    Umask umask(022);
    for (bool hidden_only : hidden_name_roads()) {
        SCOPED_TRACE(hidden_only ? "hidden name" : "no name");
        TempDir dir;
        const HiddenNamesOnly only(hidden_only);
        dir.write("cv.pdf", "old");
        auto folder = Folder::open(dir.path());
        ASSERT_TRUE(folder);
        // This is the name the file must carry while it is written on the hidden-name road. It
        // matches hidden_name("cv.pdf").
        const std::string hidden = fmt::format(".cv.pdf.{}.tmp", ::getpid());
        using Names = std::vector<std::string>;
        {
            auto file = WholeFile::begin(*folder, "cv.pdf");
            ASSERT_TRUE(file) << file.error().message;
            ASSERT_TRUE(file->write("new "));
            ASSERT_TRUE(file->write("bytes"));
            // On the default road the file has no name until it is named, so only the old "cv.pdf"
            // is listed.
            const Names expected = hidden_only ? Names{hidden, "cv.pdf"} : Names{"cv.pdf"};
            EXPECT_EQ(names_in(dir.path()), expected);
            // name_new succeeds with false when the name is taken. It leaves the old file alone
            // and the new one unnamed, so another name can be tried. It gives true once the file
            // holds the name.
            auto taken = file->name_new("cv.pdf");
            ASSERT_TRUE(taken);
            EXPECT_FALSE(*taken);
            auto named = file->name_new("cv_2.pdf");
            ASSERT_TRUE(named) << named.error().message;
            EXPECT_TRUE(*named);
        }
        EXPECT_EQ(read_file(dir / "cv.pdf"), "old");
        EXPECT_EQ(read_file(dir / "cv_2.pdf"), "new bytes");
        EXPECT_EQ(mode_of(dir / "cv_2.pdf"), 0644u);

        // Dropped before it is named, a file leaves nothing.
        {
            auto file = WholeFile::begin(*folder, "cut.pdf");
            ASSERT_TRUE(file);
            ASSERT_TRUE(file->write("half"));
        }
        // Leaving the scope without naming the file discards its bytes, and on the hidden-name
        // road its hidden name too.
        EXPECT_EQ(names_in(dir.path()), (Names{"cv.pdf", "cv_2.pdf"}));

        // A replacement takes exactly the bits it is given.
        {
            // Unlike name_new, replace takes a name that is already in use. The final mode is the
            // 0640 passed to replace, not the 0600 given to begin.
            auto file = WholeFile::begin(*folder, "cv.pdf", 0600);
            ASSERT_TRUE(file);
            ASSERT_TRUE(file->write("replaced"));
            ASSERT_TRUE(file->replace("cv.pdf", 0640));
        }
        EXPECT_EQ(read_file(dir / "cv.pdf"), "replaced");
        EXPECT_EQ(mode_of(dir / "cv.pdf"), 0640u);
        EXPECT_EQ(names_in(dir.path()), (Names{"cv.pdf", "cv_2.pdf"}));
    }
}

// hidden_name's first name holds a user's file, and its second holds a dangling link. WholeFile
// must choose further names and remove neither, so the folder ends with exactly three entries:
// "cv.pdf", the user's file and the link.
TEST(WholeFile, ATakenHiddenNameIsNeverRemoved) {
    for (bool hidden_only : hidden_name_roads()) {
        SCOPED_TRACE(hidden_only ? "hidden name" : "no name");
        TempDir dir;
        const HiddenNamesOnly only(hidden_only);
        const std::string first = hidden_name("cv.pdf");
        dir.write(first, "the user's");
        std::filesystem::create_symlink("nowhere", dir / hidden_name("cv.pdf", 2));
        auto folder = Folder::open(dir.path());
        ASSERT_TRUE(folder);
        // A second round shows a later begin still steps past both taken names, and that a
        // finished replace leaves no hidden name of its own.
        for (int round = 0; round < 2; ++round) {
            auto file = WholeFile::begin(*folder, "cv.pdf");
            ASSERT_TRUE(file) << file.error().message;
            ASSERT_TRUE(file->write("whole"));
            ASSERT_TRUE(file->replace("cv.pdf", 0644));
        }
        EXPECT_EQ(read_file(dir / "cv.pdf"), "whole");
        EXPECT_EQ(read_file(dir / first), "the user's");
        EXPECT_TRUE(std::filesystem::is_symlink(dir / hidden_name("cv.pdf", 2)));
        EXPECT_EQ(names_in(dir.path()).size(), 3u);
    }
}

TEST(HiddenName, StaysWithinANameAndCutsNoCharacter) {
    std::string long_name;
    // 130 two-byte characters and ".pdf" make 264 bytes, more than a 255-byte name allows, so
    // hidden_name has to cut the name.
    for (int i = 0; i < 130; ++i) long_name += "\u00e9";
    long_name += ".pdf";
    const std::string pid = std::to_string(::getpid());
    // Number 1 is left out of the name, and any other number goes before ".tmp".
    EXPECT_EQ(hidden_name("cv.pdf"), ".cv.pdf." + pid + ".tmp");
    EXPECT_EQ(hidden_name("cv.pdf", 3), ".cv.pdf." + pid + ".3.tmp");
    for (unsigned n : {1u, 2u, 1000u}) {
        const std::string hidden = hidden_name(long_name, n);
        EXPECT_LE(hidden.size(), 255u);
        // The lower bound keeps the cut from dropping much more than the limit needs: at most the
        // few bytes that keep characters whole.
        EXPECT_GE(hidden.size(), 250u);
        EXPECT_TRUE(
            hidden.ends_with(n == 1 ? "." + pid + ".tmp" : fmt::format(".{}.{}.tmp", pid, n)));
        // Every character whole: the name is the é's, then the tail.
        const std::string_view kept(hidden.data() + 1, hidden.find('.', 1) - 1);
        EXPECT_EQ(kept.size() % 2, 0u) << hidden;
        EXPECT_EQ(kept.find_first_not_of("\xC3\xA9"), std::string_view::npos);
    }
}

TEST(CreateDirectories, MakesEveryMissingFolderAndRefusesAFile) {
    TempDir dir;
    // Every missing level, from "a" down to "c", is made in one call.
    EXPECT_TRUE(create_directories(dir / "a/b/c"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
    std::ofstream(dir / "file") << "x";
    // A path that runs through a regular file fails, and the error carries the system's message
    // with its number, in the form shown.
    auto refused = create_directories(dir / "file/sub");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Not a directory (os error 20)");
}

}  // namespace
}  // namespace tessivo::platform
