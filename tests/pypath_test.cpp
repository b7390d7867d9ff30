/*
 * Table tests for the path helpers. normalize_path collapses separators and "." segments under
 * Windows or POSIX rules. expand_home replaces a leading tilde using a fake environment.
 * parent_folder and file_name split a path at its last "/". Each row pairs an input with the exact
 * expected bytes and streams the input as the failure message, so a failing row names itself.
 * fake_environment takes a variable map and, optionally, a password-database home. The last
 * environment test checks that expansion followed by normalization gives the combined result.
 */
#include "pypath.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/fake_environment.hpp"

namespace tessivo::pypath {
namespace {

// Both fields view string literals, so the tables own no memory and comparisons are exact byte
// matches.
struct PathCase {
    std::string_view input;
    std::string_view expected;
};

TEST(NormalizePathWindows, Table) {
    // Under Windows rules "/" and "\" both separate and the output uses "\". A trailing separator
    // is dropped except after a root, so "C:/./" keeps "C:\". A drive with no root keeps no
    // separator, so "c:." becomes "c:". A UNC server and share always end in a separator, even
    // when both are empty.
    const PathCase cases[] = {
        {"", "."},
        {".", "."},
        {".\\", "."},
        {"./.", "."},
        {"a/./b//c/", "a\\b\\c"},
        {"a\\..\\b", "a\\..\\b"},  // ".." is never resolved
        {"..", ".."},
        {"C:/Users/x/", "C:\\Users\\x"},
        {"c:", "c:"},
        {"c:x/y", "c:x\\y"},
        {"c:.", "c:"},
        {"C:\\\\\\x", "C:\\x"},
        {"C:\\", "C:\\"},
        {"C:/./", "C:\\"},
        {"/", "\\"},
        {"\\\\\\", "\\\\\\\\"},  // UNC prefix with empty server and share
        {"\\x\\\\y", "\\x\\y"},
        {"//srv/share/a/b", "\\\\srv\\share\\a\\b"},
        {"\\\\srv\\share", "\\\\srv\\share\\"},
        {"\\\\srv\\share\\\\a\\", "\\\\srv\\share\\a"},
        {"\\\\srv", "\\\\srv\\\\"},
        {"1:/x", "1:\\x"},  // a digit is no drive letter
        {"\xc3\xa9:/x", "\xc3\xa9:\\x"},
        {"Dir/Sub/../f.txt", "Dir\\Sub\\..\\f.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_path(c.input, PathStyle::Windows), c.expected) << c.input;
    }
}

// Under POSIX rules only "/" separates. Leading "//" collapses to one "/", as "//srv/x" shows.
// Drive letters and "~" are plain text.
TEST(NormalizePathPosix, Table) {
    const PathCase cases[] = {
        {"", "."},
        {".", "."},
        {"./", "."},
        {"./.", "."},
        {"a/./b//c/", "a/b/c"},
        {"a/../b", "a/../b"},
        {"../..", "../.."},
        {"/", "/"},
        {"//", "/"},
        {"//srv/x", "/srv/x"},
        {"/./", "/"},
        {"/home/me/", "/home/me"},
        {"a\\b/.\\c", "a\\b/.\\c"},  // "\" is an ordinary character
        {"C:/x", "C:/x"},
        {"~/out", "~/out"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_path(c.input, PathStyle::Posix), c.expected) << c.input;
    }
}

using testing_support::fake_environment;

// USERPROFILE wins over HOMEDRIVE. Only a bare "~" or "~" plus a separator expands; "~a" and
// "~user" forms stay as written. The rest of the path is copied as is, so "~/out" keeps its
// forward slash.
TEST(ExpandHomeWindows, UserProfile) {
    const auto env = fake_environment({{"USERPROFILE", "C:\\Users\\me"}, {"HOMEDRIVE", "D:"}});
    const PathCase cases[] = {
        {"~", "C:\\Users\\me"},
        {"~\\a", "C:\\Users\\me\\a"},
        {"~/out", "C:\\Users\\me/out"},
        {"~a", "~a"},
        {"~user\\x", "~user\\x"},
        {"x\\~", "x\\~"},
        {"a~", "a~"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expand_home(c.input, PathStyle::Windows, env), c.expected) << c.input;
    }
}

// With USERPROFILE empty, HOMEDRIVE plus HOMEPATH is used, but only when HOMEPATH exists. The
// path_empty row shows that an empty HOMEPATH still counts while an absent one does not. HOME and
// the password-database home play no part under Windows.
TEST(ExpandHomeWindows, HomeDriveAndPath) {
    const auto both =
        fake_environment({{"USERPROFILE", ""}, {"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\home"}});
    EXPECT_EQ(expand_home("~\\a", PathStyle::Windows, both), "D:\\home\\a");
    const auto drive_only = fake_environment({{"USERPROFILE", ""}, {"HOMEDRIVE", "D:"}});
    EXPECT_EQ(expand_home("~\\a", PathStyle::Windows, drive_only), "~\\a");
    const auto path_empty = fake_environment({{"HOMEDRIVE", "D:"}, {"HOMEPATH", ""}});
    EXPECT_EQ(expand_home("~\\a", PathStyle::Windows, path_empty), "D:\\a");
    const auto posix_vars = fake_environment({{"HOME", "/home/me"}}, "/home/pw");
    EXPECT_EQ(expand_home("~\\a", PathStyle::Windows, posix_vars), "~\\a");
}

// An all-empty home leaves the path unchanged, so "~" stays "~" rather than becoming "".
TEST(ExpandHomeWindows, EmptyHomeLeavesPathUnchanged) {
    const auto env = fake_environment({{"USERPROFILE", ""}, {"HOMEDRIVE", ""}, {"HOMEPATH", ""}});
    EXPECT_EQ(expand_home("~/out", PathStyle::Windows, env), "~/out");
    EXPECT_EQ(expand_home("~", PathStyle::Windows, env), "~");
}

// HOME wins over the password-database home, and USERPROFILE is ignored. "~/" keeps its trailing
// slash because the rest is appended unchanged.
TEST(ExpandHomePosix, HomeVariable) {
    const auto env = fake_environment({{"HOME", "/home/me"}, {"USERPROFILE", "C:\\x"}}, "/home/pw");
    const PathCase cases[] = {
        {"~", "/home/me"},   {"~/out", "/home/me/out"},
        {"~/", "/home/me/"}, {"~\\out", "~\\out"},  // "\" is no separator here
        {"~user", "~user"},  {"~user/x", "~user/x"},
        {"a/~", "a/~"},      {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expand_home(c.input, PathStyle::Posix, env), c.expected) << c.input;
    }
}

// The password-database home is used only when HOME is absent; with neither, the path is returned
// as given.
TEST(ExpandHomePosix, FallsBackToPasswordDatabase) {
    EXPECT_EQ(expand_home("~/x", PathStyle::Posix, fake_environment({}, "/home/pw")), "/home/pw/x");
    EXPECT_EQ(expand_home("~/x", PathStyle::Posix, fake_environment({})), "~/x");
}

// A HOME that is set but empty does not fall through to the database, and an empty database home
// also leaves the path alone.
TEST(ExpandHomePosix, EmptyHomeLeavesPathUnchanged) {
    EXPECT_EQ(expand_home("~/out", PathStyle::Posix, fake_environment({{"HOME", ""}}, "/home/pw")),
              "~/out");
    EXPECT_EQ(expand_home("~/out", PathStyle::Posix, fake_environment({}, "")), "~/out");
}

// Both homes end in a separator, so the expanded strings carry a doubled separator and a trailing
// one until normalize_path removes them.
TEST(ExpandHome, ThenNormalize) {
    const auto env = fake_environment({{"USERPROFILE", "C:\\Users\\me\\"}, {"HOME", "/home/me/"}});
    EXPECT_EQ(normalize_path(expand_home("~/out/", PathStyle::Windows, env), PathStyle::Windows),
              "C:\\Users\\me\\out");
    EXPECT_EQ(normalize_path(expand_home("~/out/", PathStyle::Posix, env), PathStyle::Posix),
              "/home/me/out");
}

}  // namespace
}  // namespace tessivo::pypath

namespace tessivo::pypath {
namespace {

// The split is at the last "/". The root's parent is "/", a bare name has an empty parent, and a
// trailing "/" yields an empty name with the rest as parent.
TEST(PathParts, FileNameAndParentFolder) {
    struct Case {
        std::string_view path, parent, name;
    } cases[] = {
        {"a/b/c.csv", "a/b", "c.csv"}, {"/x", "/", "x"}, {"c.csv", "", "c.csv"},
        {"/a/b", "/a", "b"},           {"a/", "a", ""},  {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parent_folder(c.path), c.parent) << c.path;
        EXPECT_EQ(file_name(c.path), c.name) << c.path;
    }
}

}  // namespace
}  // namespace tessivo::pypath
