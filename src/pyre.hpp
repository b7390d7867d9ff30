#pragma once
// Patterns written in Python's regular-expression syntax, run on PCRE2 (UTF + UCP).
// Built-in patterns only: a pattern that does not translate or compile is an internal fault.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivo::pyre {

// Byte offsets into the searched text; group 0 is the whole match, absent groups did not take part.
struct Match {
    std::vector<std::optional<std::pair<size_t, size_t>>> groups;
    size_t start() const { return groups[0]->first; }
    size_t end() const { return groups[0]->second; }
    std::optional<std::string_view> group(std::string_view text, size_t i) const;
};

class Regex {
  public:
    // Python's pattern.search(text, pos): "^" matches only at the true start of `text`, look-behind
    // sees bytes before `start`. `text` must be valid UTF-8. Engine limits count as no match.
    std::optional<Match> search(std::string_view text, size_t start = 0) const;
    bool is_match(std::string_view text) const { return search(text).has_value(); }
    // Every non-overlapping match, left to right (Python's finditer).
    std::vector<Match> find_all(std::string_view text) const;

  private:
    friend Regex compile_py_regex(std::string_view pattern, bool ignore_case);
    struct Code;
    std::shared_ptr<const Code> code_;
};

std::string translate_py_pattern(std::string_view pattern);
Regex compile_py_regex(std::string_view pattern, bool ignore_case);

}  // namespace tessivo::pyre
