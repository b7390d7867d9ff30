#include "error.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pystr.hpp"

namespace tessivo {

Error os_error(int code) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return Error{fmt::format("{} (os error {})", text, code)};
}

std::string excerpt(std::string_view text) {
    constexpr size_t kKept = 100;  // characters at each end
    const size_t chars = pystr::count_chars(text);
    if (chars <= 2 * kKept) return std::string(text);
    const std::string_view head = pystr::prefix_chars(text, kKept);
    const std::string_view tail = text.substr(pystr::prefix_chars(text, chars - kKept).size());
    return fmt::format("{}\u2026{}", head, tail);
}

void internal_fault(std::string_view message) {
    std::fflush(stdout);
    // Best effort: a failure to report the fault must not hide the exit code.
    const std::string report = fmt::format("internal error: {}\n", message);
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace tessivo
