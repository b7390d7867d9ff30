#include "platform/browser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "../support/fake_environment.hpp"
#include "../support/temp_dir.hpp"
#include "platform/listener.hpp"

namespace tessivo::platform {
namespace {

using testing_support::ScopedProcessVariable;
using testing_support::TempDir;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool reap_within(BrowserLaunch& launch, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!launch.reap()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(OpenInBrowser, StartsXdgOpenWithTheAddressAloneAndNothingOfOurs) {
    TempDir dir;
    const std::string bin = dir.make_folder("bin");
    const std::string script =
        dir.write("bin/xdg-open",
                  "#!/bin/sh\n"
                  "printf '%s|%s' \"$#\" \"$1\" > \"$0.args\"\n"
                  // A child of the shell lists the shell's descriptors, so that the
                  // listing itself opens none in it.
                  "find /proc/$$/fd -mindepth 1 -printf '%f %l\\n' | sort -n > \"$0.fds\"\n"
                  "echo should-not-show\n");
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    ScopedProcessVariable path("PATH", bin + ":/usr/bin:/bin");

    // Descriptors of ours that a launcher must not inherit: a listener and a connection.
    Result<Listener> listener = Listener::open_loopback("127.0.0.1");
    ASSERT_TRUE(listener);
    const std::string address = "https://example.test/a?x=1&y='$(id)' \"z\";`id`";
    Result<BrowserLaunch> launch = open_in_browser(address);
    ASSERT_TRUE(launch) << launch.error().message;
    ASSERT_TRUE(reap_within(*launch, std::chrono::seconds(10)));

    EXPECT_EQ(read_file(script + ".args"), "1|" + address);
    // Standard input, output and error are /dev/null, and beside them the launcher holds only
    // what the shell opened to read the script: nothing of ours and nothing we inherited.
    std::string fds;
    std::istringstream lines(read_file(script + ".fds"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.ends_with(" " + script)) fds += line + "\n";
    }
    EXPECT_EQ(fds, "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
}

TEST(OpenInBrowser, FailsWithoutXdgOpen) {
    TempDir dir;
    ScopedProcessVariable path("PATH", dir.make_folder("empty"));
    EXPECT_FALSE(open_in_browser("https://example.test/"));
}

}  // namespace
}  // namespace tessivo::platform
