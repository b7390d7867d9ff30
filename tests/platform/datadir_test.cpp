/*
 * Tests where the data folder is placed, how missing folders are made private, and how DataFolder
 * checks, holds and locks its folder. data_folder chooses among environment variables and then the
 * password database home, passing over empty and relative values. DataFolder::open refuses a
 * folder that another user owns or could change, including through a link. It holds the folder it
 * checked, so writes through make() land there even if the path is later swapped. A missing folder
 * is only created, and then checked, on make() or lock(). Locks nest within one DataFolder and
 * make a second DataFolder wait until the outermost is dropped.
 */
#include "platform/datadir.hpp"
#include "platform/fileops.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "../support/bounded_wait.hpp"
#include "../support/fake_environment.hpp"
#include "../support/file_modes.hpp"
#include "../support/temp_dir.hpp"

namespace tessivo::platform {
namespace {

using testing_support::fake_environment;
using testing_support::mode_of;
using testing_support::TempDir;

// One row: the environment variables, the password database home (nullopt when there is none), and
// the folder expected.
struct FolderCase {
    const char* name;
    std::map<std::string, std::string, std::less<>> variables;
    std::optional<std::string> passwd_home;
    const char* expected;  // nullptr: no folder
};

class DataFolderLocation : public ::testing::TestWithParam<FolderCase> {};

TEST_P(DataFolderLocation, ChoosesTheFirstUsableBase) {
    const FolderCase& c = GetParam();
    // fake_environment supplies both the variables and the password-database home, so the real
    // environment plays no part.
    auto folder = data_folder(fake_environment(c.variables, c.passwd_home));
    if (c.expected == nullptr) {
        ASSERT_FALSE(folder);
        // Even when no folder can be chosen, the failure must carry a message to show.
        EXPECT_FALSE(folder.error().message.empty());
    } else {
        ASSERT_TRUE(folder) << folder.error().message;
        EXPECT_EQ(*folder, c.expected);
    }
}

// A base ending in a separator is joined without doubling it, as "/ad/" and "/" show. With HOME
// empty and no database home, nothing is usable and the call fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataFolderLocation,
    ::testing::Values(
        FolderCase{"AppData", {{"APPDATA", "/ad"}, {"USERPROFILE", "/up"}}, "/pw", "/ad/Tessivo"},
        FolderCase{"EmptyAppDataFallsToProfile",
                   {{"APPDATA", ""}, {"USERPROFILE", "/up"}},
                   "/pw",
                   "/up/Tessivo"},
        FolderCase{"BaseEndingInSeparator", {{"APPDATA", "/ad/"}}, "/pw", "/ad/Tessivo"},
        // An empty or relative value would put the folder under the current folder.
        FolderCase{"EmptyProfileIsPassedOver",
                   {{"USERPROFILE", ""}, {"HOME", "/h"}},
                   "/pw",
                   "/h/.local/share/Tessivo"},
        FolderCase{
            "RelativeBasesArePassedOver",
            {{"APPDATA", "ad"}, {"USERPROFILE", "."}, {"XDG_DATA_HOME", "xdg"}, {"HOME", "/h"}},
            "/pw",
            "/h/.local/share/Tessivo"},
        FolderCase{
            "XdgDataHome", {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/h"}}, "/pw", "/xdg/Tessivo"},
        FolderCase{"HomeEndingInSeparator", {{"HOME", "/"}}, "/pw", "/.local/share/Tessivo"},
        FolderCase{"PasswordDatabaseWithoutHome", {}, "/pw", "/pw/.local/share/Tessivo"},
        FolderCase{
            "RelativeHomeFallsToDatabase", {{"HOME", "h"}}, "/pw", "/pw/.local/share/Tessivo"},
        FolderCase{"NothingKnown", {{"HOME", ""}}, std::nullopt, nullptr}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(CreatePrivateFolder, MakesMissingFoldersOnlyTheOwnerCanEnter) {
    TempDir dir;
    // Under umask 022 a plain mkdir would give 0755, so 0700 on both levels shows the mode does
    // not depend on the umask. The umask is process-wide and is restored straight after the call.
    const mode_t previous = ::umask(022);
    auto made = create_private_folder(dir / "share/Tessivo");
    ::umask(previous);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(mode_of(dir / "share"), 0700u);
    EXPECT_EQ(mode_of(dir / "share/Tessivo"), 0700u);
}

TEST(CreatePrivateFolder, LeavesAnExistingFolderAloneAndRefusesAFile) {
    TempDir dir;
    std::filesystem::create_directories(dir / "open");
    std::filesystem::permissions(dir / "open", std::filesystem::perms(0755));
    // An existing folder counts as success, and its 0755 mode is left as it is.
    EXPECT_TRUE(create_private_folder(dir / "open"));
    EXPECT_EQ(mode_of(dir / "open"), 0755u);

    std::ofstream(dir / "file") << "x";
    auto refused = create_private_folder(dir / "file/Tessivo");
    ASSERT_FALSE(refused);
    // Creating below a regular file fails, and the message carries the system text and error
    // number.
    EXPECT_EQ(refused.error().message, "Not a directory (os error 20)");
}

}  // namespace
}  // namespace tessivo::platform

namespace tessivo::platform {
namespace {

// One row for DataFolder::open: how to prepare the path, and the start of the expected error, or
// nullptr when the folder must be accepted.
struct FolderCheckCase {
    const char* name;
    // Makes what stands at `folder` inside the test's own folder `dir`.
    void (*make)(const std::string& dir, const std::string& folder);
    const char* problem;  // nullptr: accepted
};

// Makes one folder without its parents and sets it to 0700 regardless of the umask.
void make_private(const std::string& folder) {
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
}

class CheckDataFolder : public ::testing::TestWithParam<FolderCheckCase> {};

TEST_P(CheckDataFolder, AcceptsOnlyAFolderOfOursThatOthersCannotChange) {
    const FolderCheckCase& c = GetParam();
    TempDir dir;
    const std::string folder = dir / "Tessivo";
    c.make(dir.path(), folder);
    auto checked = DataFolder::open(folder);
    if (c.problem == nullptr) {
        ASSERT_TRUE(checked) << checked.error().message;
        // An accepted folder is held only if it already existed; a missing one is accepted without
        // being created, and held() stays null.
        EXPECT_EQ(checked->held() != nullptr, std::filesystem::exists(folder));
        return;
    }
    ASSERT_FALSE(checked);
    // A match at position 0 means the message begins with the folder path and the problem, and may
    // go on with advice.
    EXPECT_EQ(checked.error().message.find("The data folder " + folder + " " + c.problem), 0u)
        << checked.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckDataFolder,
    ::testing::Values(
        FolderCheckCase{"NotThereYet", [](const std::string&, const std::string&) {}, nullptr},
        FolderCheckCase{"Private",
                        [](const std::string&, const std::string& folder) { make_private(folder); },
                        nullptr},
        FolderCheckCase{"ReadableByOthers",
                        [](const std::string&, const std::string& folder) {
                            // Being readable by others is accepted: only write access for the
                            // group or others is refused.
                            make_private(folder);
                            ::chmod(folder.c_str(), 0755);
                        },
                        nullptr},
        FolderCheckCase{"OurLinkToOurPrivateFolder",
                        [](const std::string& dir, const std::string& folder) {
                            make_private(dir + "/real");
                            std::filesystem::create_directory_symlink(dir + "/real", folder);
                        },
                        nullptr},
        FolderCheckCase{"WritableByTheGroup",
                        [](const std::string&, const std::string& folder) {
                            make_private(folder);
                            ::chmod(folder.c_str(), 0770);
                        },
                        "can be changed by other users"},
        FolderCheckCase{"WritableByOthersWithTheStickyBit",
                        [](const std::string&, const std::string& folder) {
                            // The sticky bit does not rescue a folder that others can write.
                            make_private(folder);
                            ::chmod(folder.c_str(), 01777);
                        },
                        "can be changed by other users"},
        FolderCheckCase{"OwnedByAnotherUser",
                        [](const std::string&, const std::string& folder) {
                            make_private(folder);
                            // Changing the owner needs privilege, so the case stops here when the
                            // process lacks it.
                            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                        },
                        "belongs to another user"},
        FolderCheckCase{"OurLinkToAnotherUsersOpenFolder",
                        [](const std::string& dir, const std::string& folder) {
                            make_private(dir + "/theirs");
                            ::chmod((dir + "/theirs").c_str(), 0777);
                            ASSERT_EQ(::chown((dir + "/theirs").c_str(), 65534, 65534), 0);
                            // The link is ours, but the folder it leads to is judged, and that
                            // folder belongs to another user.
                            std::filesystem::create_directory_symlink(dir + "/theirs", folder);
                        },
                        "belongs to another user"},
        FolderCheckCase{"AnotherUsersLinkToOurFolder",
                        [](const std::string& dir, const std::string& folder) {
                            make_private(dir + "/real");
                            std::filesystem::create_directory_symlink(dir + "/real", folder);
                            // lchown changes the link itself, not its target, so only the link's
                            // owner differs.
                            ASSERT_EQ(::lchown(folder.c_str(), 65534, 65534), 0);
                        },
                        "is a link that another user owns"},
        FolderCheckCase{
            "AFile",
            [](const std::string&, const std::string& folder) { std::ofstream(folder) << "x"; },
            "is not a folder"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The folder that passed the check is the one written, whatever the path leads to later.
TEST(HeldDataFolder, WritesGoToTheFolderThatWasChecked) {
    TempDir dir;
    const std::string folder = dir / "Tessivo";
    make_private(folder);
    auto held = DataFolder::open(folder);
    ASSERT_TRUE(held);
    // After the check, the folder is moved away and its path is taken by a link to a folder anyone
    // can write.
    std::filesystem::rename(folder, dir / "checked");
    const std::string elsewhere = dir.make_folder("elsewhere");
    ::chmod(elsewhere.c_str(), 0777);
    std::filesystem::create_directory_symlink(elsewhere, folder);
    // make() hands back the folder held since open, not a new lookup of the path.
    auto made = held->make();
    ASSERT_TRUE(made);
    ASSERT_TRUE(replace_file(**made, "imap_accounts.json", "[]", 0600, TakenHiddenName::Stale));
    EXPECT_TRUE(std::filesystem::exists(dir / "checked/imap_accounts.json"));
    // The file lands in the moved folder, and nothing goes through the link.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// A folder that was missing is made private, and checked once it is there: one that another
// user could change, put there in the meantime, is refused.
TEST(HeldDataFolder, AMissingFolderIsMadeAndCheckedWhenFirstWritten) {
    TempDir dir;
    const std::string folder = dir / "share/Tessivo";
    auto held = DataFolder::open(folder);
    ASSERT_TRUE(held);
    // Opening a missing folder creates nothing, not even its missing parent.
    EXPECT_EQ(held->held(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir / "share"));
    // make() creates both levels and then holds the new folder, which held() returns from then on.
    auto made = held->make();
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(held->held(), *made);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const std::string other = dir / "other/Tessivo";
    auto late = DataFolder::open(other);
    ASSERT_TRUE(late);
    // The folder appears after open but before make(), open to everyone. make() still checks it,
    // refuses it and holds nothing.
    std::filesystem::create_directories(other);
    ::chmod(other.c_str(), 0777);
    auto refused = late->make();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("The data folder " + other +
                                                    " can be changed by other users"))
        << refused.error().message;
    EXPECT_EQ(late->held(), nullptr);
}

// Whether another open descriptor of `folder` could take the lock now (and lets it go again).
bool lock_is_free(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // A new open gives a separate open file description, so flock here conflicts with a held lock
    // even inside this process. LOCK_NB makes it report the conflict instead of waiting.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// A lock shuts out every other holder, in this process or another, until the outermost of
// nested locks is dropped; a folder that is not there yet is made for it.
TEST(HeldDataFolder, ALockHoldsUntilTheOutermostIsDropped) {
    TempDir dir;
    const std::string folder = dir / "share/Tessivo";
    auto held = DataFolder::open(folder);
    ASSERT_TRUE(held);
    auto locked = held->lock();
    ASSERT_TRUE(locked) << locked.error().message;
    // Kept in an optional so that reset() can drop the lock at a chosen point.
    std::optional<DataFolder::Lock> outer(std::move(*locked));
    // Locking a missing folder first creates it and holds it.
    EXPECT_NE(held->held(), nullptr);
    EXPECT_FALSE(lock_is_free(folder));
    // The nested Lock is a temporary destroyed at the end of this statement, yet the outer lock
    // must still hold.
    ASSERT_TRUE(held->lock());  // nested: taken at once, and dropped again at once
    EXPECT_FALSE(lock_is_free(folder));

    // A second DataFolder of the same process waits for it as another process would.
    auto other = DataFolder::open(folder);
    ASSERT_TRUE(other);
    std::atomic<bool> taken = false;
    // other->lock() blocks while the outer lock is held, so the thread stays inside that call.
    std::thread waiter([&] { taken = other->lock().has_value(); });
    ::usleep(20'000);  // no proof by itself: a chance for a lock that does not wait to show
    EXPECT_FALSE(taken);
    // Dropping the outermost lock releases it and lets the waiting thread take it.
    outer.reset();
    // If the waiter never gets the lock, the alarm ends the test instead of leaving join() to
    // hang.
    const auto alarm = testing_support::end_test_unless_done_within(
        testing_support::kWaitLimit, "the second DataFolder did not get the lock once it was free");
    waiter.join();
    EXPECT_TRUE(taken);
    EXPECT_TRUE(lock_is_free(folder));
    EXPECT_TRUE(std::filesystem::is_empty(folder));  // the lock adds no file
}

TEST(CheckDataFolder, TheSentenceSaysHowToMendIt) {
    TempDir dir;
    const std::string folder = dir / "Tessivo";
    make_private(folder);
    ::chmod(folder.c_str(), 0777);
    // The full message for a folder anyone can write names what is at risk and the chmod command
    // that removes write access for the group and others.
    EXPECT_EQ(DataFolder::open(folder).error().message,
              "The data folder " + folder +
                  " can be changed by other users, so another user could change the saved "
                  "accounts and sign-ins. Run: chmod go-w " +
                  folder);
}

}  // namespace
}  // namespace tessivo::platform
