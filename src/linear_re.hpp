#pragma once
// Patterns of the linear-time engine (RE2): its own \s is ASCII only, so Python's whitespace set
// is spelled out; a pattern the engine refuses is an internal fault.

#include <memory>
#include <string_view>

namespace re2 {
class RE2;
}

namespace tessivo {

// Python's whitespace set as the body of a character class.
inline constexpr std::string_view kPyWhitespaceClass =
    "\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";

// Deletes out of line, so that holders need not see the engine's header.
struct LinearRegexDelete {
    void operator()(const re2::RE2* re) const;
};
using LinearRegex = std::unique_ptr<const re2::RE2, LinearRegexDelete>;

// UTF-8 mode, no logging. A refusal stops the process with "{what}: {engine's error}".
LinearRegex compile_linear(std::string_view pattern, std::string_view what);

}  // namespace tessivo
