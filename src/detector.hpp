#pragma once
// Whether a message looks like a job application: application words in the subject or body, a
// CV-like or person-like attachment name, a Drive link, or at least two typical parts of a CV
// in the CV text.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pyre.hpp"

namespace tessivo {

// The command's keywords as role words: each one trimmed and folded, as a whole word; blank
// keywords give none. Built once per command (compile_search keeps them).
std::vector<pyre::Regex> keyword_role_patterns(std::span<const std::string> keywords);

// `body` and `cv` are empty when the command does not search them; `keyword_roles` comes from
// keyword_role_patterns.
bool detect_applicant(std::string_view subject, std::string_view body,
                      std::span<const std::string> attachments,
                      std::span<const std::string> drive_links, std::string_view cv,
                      std::span<const pyre::Regex> keyword_roles);

// The CV signals found in a trimmed CV text, among "experience", "education", "skills",
// "dates", "contact" and "role", in that order.
std::vector<std::string_view> cv_signals(std::string_view cv,
                                         std::span<const pyre::Regex> keyword_roles);

// One whole_word_regex per phrase of a table, each phrase trimmed first.
std::vector<pyre::Regex> phrase_patterns(std::span<const std::string_view> phrases);
bool any_matches(std::span<const pyre::Regex> patterns, const pyre::CheckedText& text);

// `phrase`, escaped, with no word character allowed directly before or after it.
pyre::Regex whole_word_regex(std::string_view phrase);

}  // namespace tessivo
