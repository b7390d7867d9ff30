/*
 * Checks that a child outliving its deadline is killed, reaped and named, that run_shell's kill
 * also reaches what the shell started in the background, and that a command ending in time gives
 * its exit code.
 */
#include "bounded_wait.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "temp_dir.hpp"

namespace tessivo::testing_support {
namespace {

using namespace std::chrono_literals;

// Whether `pid` still runs: a process that has ended but is not yet collected does not.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string skipped, state;
    // Skips the pid and name fields to reach the state letter; a pid with no /proc entry leaves it
    // empty.
    stat >> skipped >> skipped >> state;
    return !state.empty() && state != "Z";
}

TEST(BoundedWait, WhatOutlivesItsDeadlineIsKilledCollectedAndNamed) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Pauses until a signal comes, so only the kill ends it.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto ended = wait_for_child(child, WaitClock::now() + 100ms, "the sleeper");
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "the sleeper did not end in time and was killed");
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << "left uncollected";

    // A command's own children go with the shell.
    const TempDir dir;
    const auto ran = run_shell("sleep 600 & echo $! > '" + (dir / "pid") + "'; wait", 1s);
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().find("did not end in time"), std::string::npos) << ran.error();
    const pid_t sleeper = std::stoi(read_file(dir / "pid"));
    // Polls up to 100 × 10 ms for the kill to take the background sleeper.
    for (int i = 0; i < 100 && running(sleeper); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(running(sleeper));

    EXPECT_EQ(run_shell("exit 3"), 3);
}

}  // namespace
}  // namespace tessivo::testing_support
