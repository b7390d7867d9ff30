#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "cli/entry.hpp"
#include "platform/fs.hpp"
#include "platform/heap.hpp"

int main(int argc, char** argv) {
    tessivo::platform::return_freed_memory_promptly();
    tessivo::platform::reserve_standard_streams();
    // Nothing is meant to throw; if something does, it is a broken invariant, reported as one.
    std::set_terminate([] {
        std::fflush(stdout);
        std::fputs("internal error: unexpected exception in thread 'main'\n", stderr);
        std::_Exit(101);
    });
    std::vector<std::string> args(argv, argv + argc);
    return tessivo::cli::run(args);
}
