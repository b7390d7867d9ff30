#pragma once
// Patterns of the linear-time engine (RE2): its own \s is ASCII only, so Python's whitespace set
// is spelled out; a pattern the engine refuses is an internal fault.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The memory a LinearSet may use by default: its compiled program and the automaton it builds
// while matching (states are made as texts need them, so most sets use far less). A set of
// 10,000 keywords fits with room to spare; one that does not is not built.
inline constexpr int64_t kLinearSetMemory = int64_t{64} << 20;

// Several patterns in one automaton that finds, in one pass over a text, which of them occur
// anywhere in it. Matching is const and safe from any number of threads.
class LinearSet {
  public:
    // None when the engine cannot build the set within `max_mem` bytes. A pattern it refuses
    // stops the process with "{what}: {engine's error}".
    static std::optional<LinearSet> build(std::span<const std::string> patterns, int64_t max_mem,
                                          std::string_view what);

    // The indices of the patterns that occur in `text`, ascending, into `found`. False when the
    // engine ran out of memory on this text: `found` then says nothing, and the caller must
    // test the patterns one by one.
    bool find(std::string_view text, std::vector<int>& found) const;

  private:
    struct Engine;
    std::shared_ptr<const Engine> engine_;
};

}  // namespace tessivo
