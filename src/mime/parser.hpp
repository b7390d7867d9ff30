#pragma once
// The message parser: raw message bytes to a Message tree, shaped as Python's e-mail feed parser
// (compat32) shapes it. Malformed input is accepted; the tree borrows from `bytes`.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/message.hpp"

namespace tessivo::mime {

// Containers (message/* and multipart parts) nest at most this deep; a part below the last
// level is read as a leaf whose body runs to its parent's boundary or the end of the input.
inline constexpr size_t max_nesting_depth = 100;
// A message is read up to this many parts (itself and every container counted); the rest of it
// is not read, as if the message ended there. Real messages have a few dozen parts at most, while
// a few bytes can open another one, and every part costs a Message of its own.
inline constexpr size_t max_message_parts = 50'000;

// headers_only: the header block is parsed and the whole rest becomes the Raw payload; this
// mode never fails. unquote_from_lines: the bytes are read as an mbox file stores a message,
// every line made of one or more ">" and "From " without its first ">" (a line starts at the
// beginning and after every LF); the tree then borrows the input just the same, and only
// bodies holding such lines are copied.
std::expected<Message, ParseError> parse_message(std::string_view bytes, bool headers_only,
                                                 bool unquote_from_lines = false);

// The Content-Type "boundary" parameter, decoded, trailing whitespace removed.
std::optional<std::string> content_boundary(const std::vector<HeaderField>& headers);

}  // namespace tessivo::mime
