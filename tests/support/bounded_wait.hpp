#pragma once
// Waits with an end, for tests: on a child process, a shell command, a FIFO or a thread of the
// test. What is still waited for at the deadline is killed (a child) or let go (a FIFO), and the
// test fails with a sentence that names what did not happen in time, instead of hanging until
// ctest's timeout ends it without a word.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace tessivo::testing_support {

using WaitClock = std::chrono::steady_clock;

// A whole run of the program, a helper command, or a wait the code under test should end by
// itself: past the slowest seen (the slowest whole test, several runs, takes a minute and a half
// under the sanitizers), so only what would never end reaches it, and short of the test
// presets' per-test timeouts (10 minutes and more), so that the test fails with its own sentence.
inline constexpr std::chrono::minutes kWaitLimit{3};

// A test server prints its port or takes connections within a second or two; this leaves room
// for a loaded machine.
inline constexpr std::chrono::seconds kServerStartLimit{20};

// A server asked to stop with SIGTERM ends at once; one still there after this is killed.
inline constexpr std::chrono::seconds kStopGrace{10};

inline long long whole_seconds(WaitClock::duration limit) {
    return std::chrono::duration_cast<std::chrono::seconds>(limit).count();
}

// Waits for `pid`, a child of this process, until `deadline`; then kills it, with the process
// group it leads if it leads one (a shell's commands), and reaps it. Its wait status, or the
// sentence that says `what` did not end in time.
inline std::expected<int, std::string> wait_for_child(pid_t pid, WaitClock::time_point deadline,
                                                      std::string_view what) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) return status;
        if (ended < 0 && errno != EINTR) {
            return std::unexpected(
                fmt::format("{} could not be waited for: {}", what, std::strerror(errno)));
        }
        const WaitClock::time_point now = WaitClock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<WaitClock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(fmt::format("{} did not end in time and was killed", what));
}

// Stops a server that is a child of this process: SIGTERM, then SIGKILL after kStopGrace. The
// sentence that says `what` did not stop when it had to be killed.
inline std::expected<void, std::string> stop_child(pid_t pid, std::string_view what) {
    ::kill(pid, SIGTERM);
    auto ended = wait_for_child(pid, WaitClock::now() + kStopGrace, what);
    if (!ended) return std::unexpected(ended.error());
    return {};
}

// Runs a command line with /bin/sh, its standard input on /dev/null, for at most `limit`; its
// exit code (128 + the signal for one that a signal ended), or the sentence that says it did not
// end in time.
inline std::expected<int, std::string> run_shell(const std::string& command,
                                                 WaitClock::duration limit = kWaitLimit) {
    const WaitClock::time_point deadline = WaitClock::now() + limit;
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(fmt::format("cannot start `{}`", command));
    if (pid == 0) {
        ::setpgid(0, 0);  // its own group, so that a kill reaches what the shell started
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
        ::_exit(127);
    }
    const auto status = wait_for_child(
        pid, deadline, fmt::format("`{}` (limit {} s)", command, whole_seconds(limit)));
    if (!status) return std::unexpected(status.error());
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

// Calls `ring` on a thread of its own when the scope is still open `limit` from now, and again
// every 100 ms until it closes.
class Alarm {
  public:
    Alarm(WaitClock::duration limit, std::function<void()> ring)
        : thread_([this, deadline = WaitClock::now() + limit, ring = std::move(ring)] {
              std::unique_lock<std::mutex> held(lock_);
              if (closed_changed_.wait_until(held, deadline, [this] { return closed_; })) return;
              do {
                  held.unlock();
                  ring();
                  held.lock();
              } while (!closed_changed_.wait_for(held, std::chrono::milliseconds(100),
                                                 [this] { return closed_; }));
          }) {}
    ~Alarm() {
        {
            const std::lock_guard<std::mutex> held(lock_);
            closed_ = true;
        }
        closed_changed_.notify_all();
        thread_.join();
    }
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

  private:
    std::mutex lock_;
    std::condition_variable closed_changed_;
    bool closed_ = false;
    std::thread thread_;  // last: it runs with the members above
};

// Fails the test with `what` and ends its process when the scope is still open after `limit`: a
// thread stuck in the code under test can be neither stopped nor joined, so the test cannot go on.
inline Alarm end_test_unless_done_within(WaitClock::duration limit, std::string what) {
    return Alarm(limit, [what = std::move(what), limit] {
        ADD_FAILURE() << what << " (not within " << whole_seconds(limit) << " s)";
        std::fflush(nullptr);
        std::_Exit(1);
    });
}

// Fails the test with `what` when the scope is still open after `limit`, and from then on lets
// go whoever waits on the FIFO at `path`: opening its other end for a moment ends a blocked open,
// and a read then finds the end of the file.
inline Alarm release_fifo_unless_done_within(WaitClock::duration limit, std::string path,
                                             std::string what) {
    return Alarm(limit,
                 [path = std::move(path), what = std::move(what), limit, failed = false]() mutable {
                     if (!failed)
                         ADD_FAILURE() << what << " (not within " << whole_seconds(limit) << " s)";
                     failed = true;
                     for (const int mode : {O_WRONLY, O_RDONLY}) {
                         const int fd = ::open(path.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
                         if (fd >= 0) ::close(fd);
                     }
                 });
}

}  // namespace tessivo::testing_support
