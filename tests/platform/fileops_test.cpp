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
#include "../support/temp_dir.hpp"

namespace tessivo::platform {
namespace {

using testing_support::TempDir;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The data files' atomic replacement, through the folder they are held in.
Result<void> replace_file(const TempDir& dir, const std::string& name, std::string_view content,
                          unsigned mode = 0600) {
    auto folder = Folder::open(dir.path());
    if (!folder) return std::unexpected(os_error(folder.error()));
    return platform::replace_file(*folder, name, content, mode, TakenHiddenName::Stale);
}

TEST(ReplaceFile, ReplacesWholeAndLeavesNoTemporaryFile) {
    TempDir dir;
    std::ofstream(dir / "index.csv") << std::string(1000, 'x');
    ASSERT_TRUE(replace_file(dir, "index.csv", "new"));
    EXPECT_EQ(read_file(dir / "index.csv"), "new");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ReplaceFile, ClearsATemporaryFileLeftByAKilledRun) {
    TempDir dir;
    std::ofstream(dir / hidden_name("index.csv")) << "stale";
    ASSERT_TRUE(replace_file(dir, "index.csv", "fresh"));
    EXPECT_EQ(read_file(dir / "index.csv"), "fresh");
}

TEST(ReplaceFile, NeverRemovesALinkUnderTheTemporaryName) {
    TempDir dir;
    std::ofstream(dir / "target") << "keep";
    std::filesystem::create_symlink(dir / "target", dir / hidden_name("index.csv"));
    auto replaced = replace_file(dir, "index.csv", "data");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message, "File exists (os error 17)");
    EXPECT_EQ(read_file(dir / "target"), "keep");
}

unsigned mode_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Sets the umask for the life of the object.
class Umask {
  public:
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    ~Umask() { ::umask(saved_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t saved_;
};

TEST(ReplaceFile, DataFilesArePrivateUnlessAModeIsGiven) {
    TempDir dir;
    ASSERT_TRUE(replace_file(dir, "tokens", "secret"));
    EXPECT_EQ(mode_of(dir / "tokens"), 0600u);
    ASSERT_TRUE(replace_file(dir, "shared", "x", 0644));
    EXPECT_EQ(mode_of(dir / "shared"), 0644u);
    ASSERT_TRUE(replace_file(dir, "tokens", "again"));
    EXPECT_EQ(mode_of(dir / "tokens"), 0600u);
}

TEST(WriteOutputFile, NewExistingAndLinkedFiles) {
    TempDir dir;
    Umask umask(027);
    EXPECT_EQ(new_file_mode(), 0640u);
    ASSERT_TRUE(write_output_file(dir / "new.csv", "new"));
    EXPECT_EQ(read_file(dir / "new.csv"), "new");
    EXPECT_EQ(mode_of(dir / "new.csv"), 0640u);

    // A private file stays private, a shared one shared.
    for (unsigned mode : {0600u, 0664u}) {
        const std::string path = dir.write(fmt::format("{:o}.csv", mode), std::string(100, 'x'));
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_TRUE(write_output_file(path, "replaced"));
        EXPECT_EQ(read_file(path), "replaced");
        EXPECT_EQ(mode_of(path), mode);
    }

    // A link, or a chain of them, is followed: the file it leads to is replaced and the links
    // stay; a link that leads nowhere yet makes the file it names.
    const std::string target = dir.write("data/target.csv", "old");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    std::filesystem::create_symlink("data/target.csv", dir / "link1");
    std::filesystem::create_symlink(dir / "link1", dir / "link2");
    ASSERT_TRUE(write_output_file(dir / "link2", "through links"));
    EXPECT_EQ(read_file(target), "through links");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link1"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link2"));
    std::filesystem::create_symlink("data/later.csv", dir / "dangling");
    ASSERT_TRUE(write_output_file(dir / "dangling", "made"));
    EXPECT_EQ(read_file(dir / "data/later.csv"), "made");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "data"), {}), 2);
}

TEST(WriteOutputFile, WhatIsNoRegularFileIsWrittenIntoAndItsErrorsReported) {
    TempDir dir;
    std::filesystem::create_symlink("/dev/full", dir / "full");
    std::filesystem::create_symlink("loop", dir / "loop");
    dir.make_folder("folder");
    struct Case {
        std::string path;
        std::string error;  // empty: success
    } cases[] = {
        {"/dev/null", ""},
        {"/dev/full", "No space left on device (os error 28)"},
        {dir / "full", "No space left on device (os error 28)"},
        {dir / "folder", "Is a directory (os error 21)"},
        {dir / "loop", "Too many levels of symbolic links (os error 40)"},
    };
    for (const Case& c : cases) {
        auto written = write_output_file(c.path, "row\r\n");
        if (c.error.empty()) {
            EXPECT_TRUE(written) << c.path;
        } else {
            ASSERT_FALSE(written) << c.path;
            EXPECT_EQ(written.error().message, c.error) << c.path;
        }
    }
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

// Every entry of `folder`, hidden ones included, sorted.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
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

TEST(WholeFile, NamedOnlyWhenWholeAndNeverOverATakenName) {
    Umask umask(022);
    for (bool hidden_only : hidden_name_roads()) {
        SCOPED_TRACE(hidden_only ? "hidden name" : "no name");
        TempDir dir;
        const HiddenNamesOnly only(hidden_only);
        dir.write("cv.pdf", "old");
        auto folder = Folder::open(dir.path());
        ASSERT_TRUE(folder);
        const std::string hidden = fmt::format(".cv.pdf.{}.tmp", ::getpid());
        using Names = std::vector<std::string>;
        {
            auto file = WholeFile::begin(*folder, "cv.pdf");
            ASSERT_TRUE(file) << file.error().message;
            ASSERT_TRUE(file->write("new "));
            ASSERT_TRUE(file->write("bytes"));
            const Names expected = hidden_only ? Names{hidden, "cv.pdf"} : Names{"cv.pdf"};
            EXPECT_EQ(names_in(dir.path()), expected);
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
        EXPECT_EQ(names_in(dir.path()), (Names{"cv.pdf", "cv_2.pdf"}));

        // A replacement takes exactly the bits it is given.
        {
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
    for (int i = 0; i < 130; ++i) long_name += "\u00e9";
    long_name += ".pdf";
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(hidden_name("cv.pdf"), ".cv.pdf." + pid + ".tmp");
    EXPECT_EQ(hidden_name("cv.pdf", 3), ".cv.pdf." + pid + ".3.tmp");
    for (unsigned n : {1u, 2u, 1000u}) {
        const std::string hidden = hidden_name(long_name, n);
        EXPECT_LE(hidden.size(), 255u);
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
    EXPECT_TRUE(create_directories(dir / "a/b/c"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
    std::ofstream(dir / "file") << "x";
    auto refused = create_directories(dir / "file/sub");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Not a directory (os error 20)");
}

}  // namespace
}  // namespace tessivo::platform
