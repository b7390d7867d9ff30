#pragma once
// The applicant's name: cleaned from an attachment file name, the sender's display name or the
// subject, whichever first looks like a person's name.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mime/message.hpp"

namespace tessivo {

// Both sets are ASCII only; `trim_chars` works on bytes.
inline constexpr std::string_view kSubjectTrimSet = " -:|";
inline constexpr std::string_view kNameTrimSet = " .-_";

// Python's str.strip(chars) for a set of ASCII characters.
std::string_view trim_chars(std::string_view text, std::string_view set);

// A file name, display name or subject without extension, CV words, versions, years, trailing
// numbers and punctuation; "Surname, Given" turned round. Possibly empty.
std::string clean_person_name(std::string_view text);

// Two to six words once cleaned, each lettered word with two or more ASCII letters, none of them
// a noise word such as "cv" or "welder".
bool is_plausible_name(std::string_view text);

// The cleaned display name of the first From header; possibly empty.
std::string sender_display_name(const std::vector<mime::HeaderField>& headers);

// The first plausible name of the attachments (CV-like names first), else of the sender, else
// of the subject; "Unknown Applicant" when none is.
std::string derive_applicant_name(std::span<const std::string> attachment_names,
                                  const std::vector<mime::HeaderField>& headers,
                                  std::string_view subject);

}  // namespace tessivo
