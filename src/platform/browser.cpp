#include "platform/browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace tessivo::platform {

bool BrowserLaunch::reap() {
    if (pid_ < 0) return true;
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    while (done < 0 && errno == EINTR) done = waitpid(pid_, &status, WNOHANG);
    if (done == 0) return false;
    if (done == pid_) failed_ = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    pid_ = -1;  // collected, or not ours to collect any more
    return true;
}

Result<BrowserLaunch> open_in_browser(std::string_view address) {
    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
        return std::unexpected(os_error(rc));
    }
    posix_spawnattr_t attributes;
    if (int rc = posix_spawnattr_init(&attributes); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(os_error(rc));
    }
    // The launcher's output is not ours to show, and a browser that outlives us must hold no
    // descriptor at all beyond its standard three: ours are close-on-exec, but whatever our
    // own parent let us inherit would otherwise pass on too.
    int rc = 0;
    for (int fd = 0; fd <= 2 && rc == 0; ++fd) {
        rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                              fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Signals blocked or ignored here are the launcher's business to have as usual.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (rc == 0) {
        rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    pid_t pid = -1;
    if (rc == 0) {
        std::string program = "xdg-open";
        std::string argument(address);
        char* argv[] = {program.data(), argument.data(), nullptr};
        rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(os_error(rc));
    return BrowserLaunch(pid);
}

}  // namespace tessivo::platform
