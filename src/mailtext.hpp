#pragma once
// Header values, file names and message bodies as the plain one-line text that the matcher,
// the applicant test and the name cleaner work on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/message.hpp"

namespace tessivo {

// Every run of Python whitespace becomes one blank; the ends keep theirs.
std::string collapse_whitespace(std::string_view text);

// A text (subject, body, file name, CV text): encoded words and character references decoded,
// whitespace collapsed, trimmed.
std::string normalize_text(std::string_view text);
// A raw header value: the same, except that a value holding bytes of 0x80 and above is only
// made into text (those bytes replaced), not decoded.
std::string normalize_header_value(const mime::Bytes& raw);

// The text/plain and text/html parts that are not attachments (or a single-part message's own
// body), as one normalised line.
std::string message_body_text(const mime::Message& message);

// A part's decoded body as text by its charset (UTF-8 when it names none), undecodable bytes
// replaced; none when the charset is unknown.
std::optional<std::string> decode_text_part(const std::vector<mime::HeaderField>& headers,
                                            std::string_view body);
// The same of a decoded body that is not needed afterwards: text that needs no decoding takes
// over the body's bytes when it owns them, instead of copying them.
std::optional<std::string> decode_text_part(const std::vector<mime::HeaderField>& headers,
                                            mime::Bytes&& body);

}  // namespace tessivo
