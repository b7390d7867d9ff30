#pragma once
// Transfer-encoding decoders, byte for byte as Python's binascii and e-mail package.
// A failure carries no detail: callers only test for it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivo::binascii {

std::string decode_quoted_printable(std::string_view data);                    // a2b_qp, "_" kept
std::vector<std::string_view> split_lines_bytes(std::string_view data);        // bytes.splitlines()
std::optional<std::string> decode_base64(std::string_view data, bool strict);  // a2b_base64
std::string decode_base64_lenient(std::string_view data);  // body decoding with padding repair
// decode_base64_lenient(data).size(), the same steps without making the bytes.
size_t decoded_base64_lenient_size(std::string_view data);
// The same of a body's lines joined without their ends (every CR and LF dropped), read in place.
std::string decode_base64_body(std::string_view body);
size_t decoded_base64_body_size(std::string_view body);
std::optional<std::string> decode_uu_line(std::string_view line);  // a2b_uu

}  // namespace tessivo::binascii
