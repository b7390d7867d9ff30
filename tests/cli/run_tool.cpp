/*
 * Runs the program named by TESSIVO_BIN, or the built-in path, in a forked child whose descriptors
 * 0 to 3, environment, working folder, file size limit and user come from ToolOptions. The parent
 * then feeds stdin and gathers stdout and stderr in a single poll loop, until both output pipes
 * end or the deadline passes. One deadline, set before while_running is called, bounds both that
 * loop and wait_for_child. If the wait fails, the test is failed and the result reports a SIGKILL
 * exit.
 */
#include "run_tool.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

#include "../support/bounded_wait.hpp"

namespace tessivo::testing_support {

ToolResult run_tool(const std::vector<std::string>& args, const ToolOptions& options) {
    const char* bin = std::getenv("TESSIVO_BIN");
    if (bin == nullptr) bin = TESSIVO_BIN_PATH;
    int in[2], out[2], err[2];
    // Every end is close-on-exec, so the program keeps only what the child duplicates onto
    // descriptors 0 to 3, because dup2 clears the flag on the copy.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
        throw std::runtime_error("pipe failed");
    }
    int appended = -1;
    if (options.out == Sink::Append || options.err == Sink::Append || options.fd3 == Sink::Append) {
        // O_APPEND puts each write at the file's current end, as ">>" does; this one descriptor
        // serves out, err and fd3 alike.
        appended = open(options.append_to.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (appended < 0) {
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
            throw std::runtime_error("cannot open " + options.append_to);
        }
        // Removed before fork, so the child inherits a descriptor to a file without a name; its
        // bytes are read back through pread at the end.
        if (options.remove_appended) unlink(options.append_to.c_str());
    }
    pid_t pid = fork();
    if (pid == 0) {
        // `from` as descriptor `to` of the program; a descriptor kept as it is loses its
        // close-on-exec flag, which dup2 would not clear.
        const auto hand_over = [](int from, int to) {
            if (from == to) return fcntl(to, F_SETFD, 0) == 0;
            return dup2(from, to) == to;
        };
        // With empty input the parent closes the other end at once, so the program reads end of
        // file straight away.
        dup2(in[0], 0);
        for (auto [sink, pipe_end, fd] :
             {std::tuple{options.out, out[1], 1}, std::tuple{options.err, err[1], 2}}) {
            if (sink == Sink::Pipe) {
                dup2(pipe_end, fd);
            } else if (sink == Sink::Full) {
                int file = open("/dev/full", O_WRONLY | O_CLOEXEC);
                if (file < 0) _exit(127);
                // The /dev/full descriptor also stays open under its own number until exec, which
                // closes it.
                dup2(file, fd);
            } else if (sink == Sink::Append) {
                dup2(appended, fd);
            } else {
                close(fd);
            }
        }
        // Last: every pipe end it may take the number of has been handed over by now.
        if (options.fd3 == Sink::Pipe && !hand_over(1, 3)) _exit(127);
        if (options.fd3 == Sink::Append && !hand_over(appended, 3)) _exit(127);
        if (options.fd3 == Sink::Closed) close(3);
        for (const auto& [name, value] : options.env) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
        if (options.file_size_limit) {
            signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails instead
            rlimit limit{*options.file_size_limit, *options.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        }
        // setgroups and setgid need privilege, so they must run before setuid gives it up.
        if (options.user && (setgroups(0, nullptr) != 0 || setgid(*options.user) != 0 ||
                             setuid(*options.user) != 0)) {
            _exit(127);
        }
        std::vector<char*> argv{const_cast<char*>(bin)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Only reached if execv fails; 127 cannot be told apart from a failed setup step.
        execv(bin, argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Written without blocking: a program that does not read its input meanwhile fills its
    // output pipes, and only this loop empties them.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    const WaitClock::time_point deadline = WaitClock::now() + kWaitLimit;
    if (options.while_running) options.while_running(pid);
    ToolResult result;
    size_t written = 0;
    if (options.input.empty()) close(in[1]);
    bool in_open = !options.input.empty();
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    int open_outputs = 2;
    while (open_outputs > 0) {
        // Rounded up, so 0.3 ms left becomes 1 ms; left reaches 0 only once the deadline has
        // passed.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now());
        if (left.count() <= 0) break;
        poll(fds, in_open ? 3 : 2, static_cast<int>(left.count()));
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts too, so a closed writer yields a read of 0 and the pipe is dropped; a
            // read error ends it likewise.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_outputs;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            }
        }
        if (in_open && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n =
                write(in[1], options.input.data() + written, options.input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            // EAGAIN keeps stdin open for the next POLLOUT; completion, a zero-byte write or any
            // other error closes it.
            if ((n < 0 && errno != EAGAIN) || n == 0 || written == options.input.size()) {
                close(in[1]);
                in_open = false;
            }
        }
    }
    // Still open only if the deadline ended the loop first.
    if (in_open) close(in[1]);
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0) close(fds[i].fd);
    }
    std::string command = bin;
    // Arguments are joined with spaces and no quoting; the string only names the run in the
    // failure sentence.
    for (const std::string& a : args) command += " " + a;
    const auto status = wait_for_child(
        pid, deadline,
        fmt::format("the program ({}, limit {} s)", command, whole_seconds(kWaitLimit)));
    if (!status) {
        // The callers compare the exit code and the output: the sentence fails the test even
        // where a killed program would pass for one that failed as expected.
        ADD_FAILURE() << status.error();
        // 128 + 9 = 137, the status a shell shows for a killed process.
        result.exit_code = 128 + SIGKILL;
        result.err += status.error() + "\n";
        if (appended >= 0) close(appended);
        return result;
    }
    // exit(3) gives 3; death by SIGTERM gives 128 + 15 = 143, the form the write cases expect.
    result.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    if (appended >= 0) {
        // While the file keeps its name, the caller reads it by path instead.
        if (options.remove_appended) {
            char buffer[65536];
            // Each pread starts at the count already gathered, so it continues where the last one
            // stopped, whatever offset the O_APPEND writes left; it stops at 0 or -1.
            for (ssize_t n; (n = pread(appended, buffer, sizeof buffer,
                                       static_cast<off_t>(result.appended.size()))) > 0;) {
                result.appended.append(buffer, static_cast<size_t>(n));
            }
        }
        close(appended);
    }
    return result;
}

}  // namespace tessivo::testing_support
