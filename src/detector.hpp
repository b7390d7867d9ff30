#pragma once
// Whether a message looks like a job application: application words in the subject or body, a
// CV-like or person-like attachment name, a Drive link, or at least two typical parts of a CV
// in the CV text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv/memory_gate.hpp"
#include "lazy.hpp"
#include "linear_re.hpp"
#include "pyre.hpp"

namespace tessivo {

// The command's keywords as role words: each one trimmed and folded, as a whole word; blank
// keywords give none. Built once per command (compile_search keeps them). Each word's pattern
// is compiled on its first use; with many words, one pass of a set over the text first finds
// the few that occur in it at all. Safe to use from any number of threads.
class KeywordRoles {
  public:
    KeywordRoles() = default;
    explicit KeywordRoles(std::span<const std::string> keywords,
                          int64_t set_memory = kLinearSetMemory);
    // Whether any of the words occurs as a whole word in `folded`, a folded text.
    bool any_matches(const pyre::CheckedText& folded) const;
    size_t size() const { return patterns_.size(); }  // distinct words

  private:
    std::vector<Lazy<pyre::Regex>> patterns_;  // one per distinct word, in keyword order
    std::optional<LinearSet> set_;             // the words as literals
};

// From this many distinct role words on, KeywordRoles finds candidates with a LinearSet.
inline constexpr size_t kMinRoleSetWords = 3;

KeywordRoles keyword_role_patterns(std::span<const std::string> keywords);

// `body` and `cv` are empty when the command does not search them; `keyword_roles` comes from
// keyword_role_patterns. The copies made of `cv` are charged on `memory`, the text account that
// holds it (see cv_signals).
bool detect_applicant(std::string_view subject, std::string_view body,
                      std::span<const std::string> attachments,
                      std::span<const std::string> drive_links, std::string_view cv,
                      const KeywordRoles& keyword_roles, cv::MemoryGate::Account* memory = nullptr);

// The CV signals found in a trimmed CV text, among "experience", "education", "skills",
// "dates", "contact" and "role", in that order. The copies the tests make of the text are charged
// on `memory` before they are made; when they would take it past its limit, the signals are
// looked for in the longest start of the text whose copies fit.
std::vector<std::string_view> cv_signals(std::string_view cv, const KeywordRoles& keyword_roles,
                                         cv::MemoryGate::Account* memory = nullptr);

// One whole_word_regex per phrase of a table, each phrase trimmed first.
std::vector<pyre::Regex> phrase_patterns(std::span<const std::string_view> phrases);
bool any_matches(std::span<const pyre::Regex> patterns, const pyre::CheckedText& text);

// `phrase`, escaped, with no word character allowed directly before or after it.
pyre::Regex whole_word_regex(std::string_view phrase);

}  // namespace tessivo
