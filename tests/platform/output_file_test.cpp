#include "platform/output_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../support/file_modes.hpp"
#include "../support/temp_dir.hpp"
#include "platform/fileops.hpp"

namespace tessivo::platform {
namespace {

using testing_support::mode_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::Umask;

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

// A descriptor the program holds, as a shell hands one over, and what reached it.
struct HeldDescriptor {
    int fd = -1;
    std::function<std::string()> received;  // closes the descriptor
};

std::string read_some(int fd) {
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

// The end `held` of a pair (a pipe's, a socket pair's) held for the program; what reaches it is
// read from the other end.
HeldDescriptor end_of_pair(std::array<int, 2> ends, size_t held) {
    return HeldDescriptor{ends[held], [ends, held] {
                              ::close(ends[held]);
                              std::string got = read_some(ends[1 - held]);
                              ::close(ends[1 - held]);
                              return got;
                          }};
}

// Every name the system gives one of the program's own descriptors is written through that
// descriptor, whatever it holds: its text ("pipe:[87281]", "/x/gone.txt (deleted)") is never
// taken for a path.
TEST(WriteOutputFile, ADescriptorsNameIsWrittenThroughTheDescriptor) {
    TempDir dir;
    TempDir links;
    const std::string link = links / "link";
    std::filesystem::create_symlink("/proc/self/fd", links / "fds");
    const std::vector<std::string> names = {
        "/dev/fd/{}",
        "/proc/self/fd/{}",
        "/proc/thread-self/fd/{}",
        fmt::format("/proc/{}/fd/{{}}", ::getpid()),
        "/proc/self/./fd/{}",
        fmt::format("/proc/{}/task/{}/fd/{{}}", ::getpid(), ::gettid()),
        link,              // a link of the user's to /dev/fd/N
        links / "fds/{}",  // through a link of the user's to /proc/self/fd
    };
    struct Kind {
        std::string name;
        std::function<HeldDescriptor()> open;
        std::string received;
    };
    const Kind kinds[] = {
        {"a pipe, as -o >(gzip > x.gz) gives",
         [] {
             std::array<int, 2> ends{};
             EXPECT_EQ(::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK), 0);
             return end_of_pair(ends, 1);
         },
         "row\n"},
        {"a socket, which cannot be opened by its name",
         [] {
             std::array<int, 2> ends{};
             EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
             return end_of_pair(ends, 0);
         },
         "row\n"},
        {"a file opened to append (3>>log.txt)",
         [&] {
             const std::string log = dir.write("log.txt", "earlier\n");
             const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             return HeldDescriptor{fd, [fd, log] {
                                       ::close(fd);
                                       std::string got = read_file(log);
                                       std::filesystem::remove(log);
                                       return got;
                                   }};
         },
         "earlier\nrow\n"},
        {"a file removed since it was opened",
         [&] {
             const std::string gone = dir.write("gone.txt", "earlier\n");
             const int fd = ::open(gone.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
             std::filesystem::remove(gone);
             return HeldDescriptor{fd, [fd] {
                                       ::lseek(fd, 0, SEEK_SET);
                                       std::string got = read_some(fd);
                                       ::close(fd);
                                       return got;
                                   }};
         },
         "earlier\nrow\n"},
    };
    for (const Kind& kind : kinds) {
        for (const std::string& name : names) {
            HeldDescriptor held = kind.open();
            ASSERT_GE(held.fd, 3);
            std::filesystem::create_symlink(fmt::format("/dev/fd/{}", held.fd), link);
            const std::string path = fmt::format(fmt::runtime(name), held.fd);
            SCOPED_TRACE(fmt::format("{}: {}", kind.name, path));
            auto written = write_output_file(path, "row\n");
            EXPECT_TRUE(written) << written.error().message;
            EXPECT_EQ(held.received(), kind.received);
            std::filesystem::remove(link);
            // Nothing was made beside the descriptor's file.
            EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
        }
    }
}

}  // namespace
}  // namespace tessivo::platform

namespace tessivo::platform {
namespace {

// Another process's descriptor of a regular file (/proc/PID/fd/N): only the system can follow
// it. A file that still has its name is replaced whole under it, even when this program holds the
// same file under the same number (`5<>big`, where writing through our own descriptor would
// write over the file's first bytes); a removed one is refused rather than written over in part.
TEST(WriteOutputFile, AnotherProcesssDescriptorOfAFile) {
    enum class Held { Named, NamedAndOurs, Removed };
    for (const auto& [held, what] :
         {std::pair{Held::Named, "named"}, std::pair{Held::NamedAndOurs, "named, and ours too"},
          std::pair{Held::Removed, "removed"}}) {
        SCOPED_TRACE(what);
        TempDir dir;
        const std::string file = dir.write("held.csv", "old bytes, longer than the new\n");
        const int fd = ::open(file.c_str(), held == Held::NamedAndOurs ? O_RDWR : O_RDONLY);
        ASSERT_GE(fd, 0);
        const pid_t holder = ::fork();
        if (holder == 0) {
            ::pause();
            ::_exit(0);
        }
        if (held != Held::NamedAndOurs) ::close(fd);  // only the other process holds it now
        if (held == Held::Removed) std::filesystem::remove(file);
        auto written = write_output_file(fmt::format("/proc/{}/fd/{}", holder, fd), "row\n");
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        if (held == Held::NamedAndOurs) ::close(fd);
        if (held == Held::Removed) {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().message, "No such file or directory (os error 2)");
            EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
        } else {
            EXPECT_TRUE(written) << written.error().message;
            EXPECT_EQ(read_file(file), "row\n");
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
        }
    }
}

}  // namespace
}  // namespace tessivo::platform

namespace tessivo::platform {
namespace {

// The process file system mounted a second time (as a container may see it) holds the program's
// own descriptor folders all the same: a file opened to append is appended to, not replaced.
// Mounting needs a mount namespace of one's own, so the test runs where it may make one (root).
TEST(WriteOutputFile, OwnDescriptorThroughAProcessFileSystemMountedElsewhere) {
    TempDir dir;
    const std::string log = dir.write("log.txt", "earlier\n");
    const std::string proc = dir / "proc";
    std::filesystem::create_directory(proc);
    constexpr int kCannotMount = 77;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", proc.c_str(), "proc", 0, nullptr) != 0) {
            ::_exit(kCannotMount);
        }
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        for (const std::string& name :
             {fmt::format("{}/self/fd/{}", proc, fd), fmt::format("{}/thread-self/fd/{}", proc, fd),
              fmt::format("{}/{}/fd/{}", proc, ::getpid(), fd)}) {
            if (!write_output_file(name, "row\n")) ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotMount) GTEST_SKIP() << "no mount namespace of our own";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(log), "earlier\nrow\nrow\nrow\n");
}

}  // namespace
}  // namespace tessivo::platform
