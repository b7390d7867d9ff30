#pragma once
// The one error value of the core library: a sentence for the user.

#include <expected>
#include <string>
#include <string_view>

namespace tessivo {

struct Error {
    std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

// "{system text} (os error {code})", the form every operating-system failure is shown in.
Error os_error(int code);

// User input quoted in a message: whole up to 200 characters, else its first and last 100
// characters around "…", so that no message repeats a long argument.
std::string excerpt(std::string_view text);

// Stops the process for a broken invariant: a short report on stderr, exit code 101.
[[noreturn]] void internal_fault(std::string_view message);

}  // namespace tessivo
