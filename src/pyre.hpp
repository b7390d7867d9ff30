#pragma once
// Patterns written in Python's regular-expression syntax, run on PCRE2 (UTF + UCP).
// Built-in patterns only: a pattern that does not translate or compile is an internal fault.

#include <concepts>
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

// A view of a text whose UTF-8 validity was checked once, so that any number of searches on it
// skip the engine's own check. Keep the text alive while this is used.
class CheckedText {
  public:
    explicit CheckedText(std::string_view text);
    template <typename T>  // a temporary std::string would leave the view dangling
    requires std::same_as<T, std::string>
    explicit CheckedText(T&&) = delete;
    std::string_view view() const { return text_; }
    bool valid() const { return valid_; }
    // A part of the text; both ends must lie on character boundaries.
    CheckedText substr(size_t pos, size_t count = std::string_view::npos) const;

  private:
    CheckedText(std::string_view text, bool valid) : text_(text), valid_(valid) {}
    std::string_view text_;
    bool valid_;
};

// Nothing matches a text that is not valid UTF-8, and engine limits count as no match: a
// failing match is no match.
class Regex {
  public:
    // Python's pattern.search(text, pos): "^" matches only at the true start of `text`, look-behind
    // sees bytes before `start`, which must lie on a character boundary.
    std::optional<Match> search(const CheckedText& text, size_t start = 0) const;
    std::optional<Match> search(std::string_view text, size_t start = 0) const {
        return search(CheckedText(text), start);
    }
    bool is_match(const CheckedText& text) const { return search(text).has_value(); }
    bool is_match(std::string_view text) const { return search(text).has_value(); }
    // Every non-overlapping match, left to right (Python's finditer).
    std::vector<Match> find_all(std::string_view text) const;

  private:
    friend Regex compile_py_regex(std::string_view pattern, bool ignore_case);
    struct Code;
    std::shared_ptr<const Code> code_;
};

std::string translate_py_pattern(std::string_view pattern);
// Appends `text` with a backslash before every character that is special in this syntax or in
// RE2's, so that it matches itself in both.
void append_escaped(std::string& out, std::string_view text);
Regex compile_py_regex(std::string_view pattern, bool ignore_case);

}  // namespace tessivo::pyre
