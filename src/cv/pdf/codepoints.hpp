#pragma once
// Bytes of a PDF file read as text (sequences of code points), the ways the extractor needs.

#include <optional>
#include <string>
#include <string_view>

namespace tessivo::cv::pdf {

// One code point per byte, of the byte's value.
std::u32string decode_latin1(std::string_view bytes);
// The text of a PDF name or string: its bytes as UTF-8 when they are valid UTF-8, else Latin-1.
std::u32string bytes_to_text(std::string_view bytes);
// Big-endian 16-bit units; a high surrogate followed by a low one is one code point, any other
// unit (a lone surrogate included) a code point of its own value. An odd length gives nullopt.
std::optional<std::u32string> decode_utf16be(std::string_view bytes);

}  // namespace tessivo::cv::pdf
