#pragma once
// Runs the tessivo program as a child process with pipes for stdin, stdout and stderr. A run
// that has not ended within kWaitLimit (bounded_wait.hpp) is killed: the test fails with a
// sentence that says so, also added to the result's err.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessivo::testing_support {

struct ToolResult {
    int exit_code = -1;
    std::string out;
    std::string err;
    std::string appended;  // what a removed `append_to` holds at the end (remove_appended)
};

// Where the program's standard output or error goes: the pipe read into the result, a device
// that refuses every write for want of space, nowhere (the program starts with it closed), or
// the end of the file `append_to`, opened as a shell's ">>" opens it.
enum class Sink { Pipe, Full, Closed, Append };

struct ToolOptions {
    std::map<std::string, std::optional<std::string>> env;  // set, or unset with nullopt
    std::string input = {};                                 // written to stdin
    std::string cwd = {};
    Sink out = Sink::Pipe;
    Sink err = Sink::Pipe;
    std::string append_to = {};  // the file of Sink::Append
    // Descriptor 3, as a shell hands it over: closed, standard output's pipe (`3>&1`), or the
    // end of `append_to` (`3>>file`).
    Sink fd3 = Sink::Closed;
    // `append_to` is removed once opened, as `exec 3>>file; rm file` leaves it.
    bool remove_appended = false;
    // Files may grow to this many bytes; a write past it fails with "File too large", as it
    // would on a full disk.
    std::optional<uint64_t> file_size_limit = std::nullopt;
    // The program runs as this user and group id, without supplementary groups.
    std::optional<unsigned> user = std::nullopt;
    // Called with the program's process id once it is started, before its output is read.
    std::function<void(int pid)> while_running = {};
};

ToolResult run_tool(const std::vector<std::string>& args, const ToolOptions& options = {});

}  // namespace tessivo::testing_support
