/*
 * Reads one byte per read() until a newline, the end of input, a read error or the limit; only
 * reaching the limit marks the line cut, so a limit of 0 gives an empty, cut line.
 */
#include "platform/input.hpp"

#include <unistd.h>

#include <cerrno>

namespace tessivo::platform {

InputLine read_line(int fd, std::size_t limit) {
    InputLine line;
    while (line.bytes.size() < limit) {
        char byte = 0;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return line;
        line.bytes.push_back(byte);
        if (byte == '\n') return line;
    }
    line.cut = true;
    return line;
}

}  // namespace tessivo::platform
