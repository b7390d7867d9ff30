#pragma once
// Opening an address in the user's browser with xdg-open, as a child process with its standard
// streams on /dev/null. The child is reaped without blocking while the caller waits for the
// browser to come back.

#include <sys/types.h>

#include <string_view>
#include <utility>

#include "error.hpp"

namespace tessivo::platform {

class BrowserLaunch {
  public:
    explicit BrowserLaunch(pid_t pid) : pid_(pid) {}
    BrowserLaunch(BrowserLaunch&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), failed_(other.failed_) {}
    BrowserLaunch& operator=(BrowserLaunch&&) = delete;
    BrowserLaunch(const BrowserLaunch&) = delete;
    BrowserLaunch& operator=(const BrowserLaunch&) = delete;
    // One last reap without blocking; a launcher still running is left to finish on its own.
    ~BrowserLaunch() { reap(); }

    // Collects the launcher's exit without blocking; true once it has been collected.
    bool reap();
    // Whether the collected launcher ended with a failure: an exit status other than 0, or a
    // signal. A launcher that could not be collected (not our child any more) did not fail.
    bool failed() const { return failed_; }

  private:
    pid_t pid_ = -1;
    bool failed_ = false;
};

// Starts xdg-open (found on PATH) with the address as its one argument; an error when it cannot
// be started.
Result<BrowserLaunch> open_in_browser(std::string_view address);

}  // namespace tessivo::platform
