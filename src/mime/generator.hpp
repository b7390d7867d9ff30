#pragma once
// Writes a parsed message back out as bytes, laid out as Python's BytesGenerator writes it under
// the compat32 policy with LF line ends: headers folded at a maximum line length, no envelope
// line, no ">From" quoting, 8-bit bytes unchanged. The output is stable to the byte, since
// message keys hash it.

#include <optional>
#include <string>
#include <string_view>

#include "mime/message.hpp"

namespace tessivo::mime {

// The whole message, headers folded at `max_line_length` (0: never folded); none when it cannot
// be written (an embedded header in a folded value, a non-ASCII boundary, a message/* part
// without its message, a container where a leaf belongs).
std::optional<std::string> flatten_message(const Message& message, size_t max_line_length);

// One ASCII header value folded after "name: " (continuation lines joined with LF, no final LF);
// none when the folded value would read as a header of its own.
std::optional<std::string> fold_header(std::string_view name, std::string_view value,
                                       size_t max_line_length);

}  // namespace tessivo::mime
