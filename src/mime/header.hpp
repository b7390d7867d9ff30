#pragma once
// Header values as display text: RFC 2047 encoded words decoded and joined the way Python's
// email package joins them (decode_header, make_header, str).

#include <optional>
#include <string>
#include <string_view>

namespace tessivo::mime {

// A value that is already text (for example a decoded file name): its encoded words decoded;
// the text unchanged when they cannot be decoded. Never fails.
std::string header_to_text(std::string_view text);

// Raw header bytes: any byte of 0x80 or above makes the result the bytes with each such byte
// replaced by U+FFFD, encoded words left alone; ASCII bytes are read as text as above.
std::string header_bytes_to_text(std::string_view bytes);

// The decoding itself; none when a word, a charset or its bytes cannot be decoded.
std::optional<std::string> decode_encoded_words(std::string_view text);

}  // namespace tessivo::mime
