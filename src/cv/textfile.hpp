#pragma once
// Plain-text CVs arrive in an unknown encoding: the decoders tried on them, strictest first.

#include <optional>
#include <string>
#include <string_view>

namespace tessivo::cv {

// UTF-8 (a leading byte-order mark dropped), else UTF-16, else cp1252 (strict), else Latin-1,
// the first that decodes the whole data. Never fails. Only the first `max_chars` characters are
// made: the whole data is checked, but a large file never becomes a large text.
std::string decode_text_file(std::string_view bytes, size_t max_chars = std::string_view::npos);

// UTF-16 after an optional byte-order mark (FF FE little-endian, FE FF big-endian; without one,
// little-endian), its first `max_chars` characters. None for an odd length or an unpaired
// surrogate anywhere.
std::optional<std::string> decode_utf16_bom(std::string_view bytes,
                                            size_t max_chars = std::string_view::npos);

}  // namespace tessivo::cv
