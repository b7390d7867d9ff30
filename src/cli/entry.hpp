#pragma once
// The program's entry: parse the arguments, answer help and --version, run one subcommand.

#include <string>
#include <vector>

namespace tessivo::cli {

// `argv` as the process received it (argv[0] first); returns the exit code.
int run(const std::vector<std::string>& argv);

}  // namespace tessivo::cli
