#pragma once
// One line of an input stream, such as the answer to a question asked on standard output.

#include <cstddef>
#include <string>

namespace tessivo::platform {

struct InputLine {
    std::string bytes;  // up to and including the first "\n", or to the end of the input
    bool cut = false;   // the limit came before a line end or the end of input
};

// Reads one line from `fd` a byte at a time, so that nothing after the line is consumed. A
// read error ends the line with what came before it; interruptions are resumed. At most
// `limit` bytes are read.
InputLine read_line(int fd, std::size_t limit);

}  // namespace tessivo::platform
