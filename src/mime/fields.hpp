#pragma once
// Structured header fields: content type, charset and disposition, and named parameters
// (quoted, or split and encoded the RFC 2231 way), read as Python's e-mail package reads them.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mime/message.hpp"

namespace tessivo::mime {

struct PlainParam {
    std::string text;
    friend bool operator==(const PlainParam&, const PlainParam&) = default;
};
// A parameter written with RFC 2231 charset and language marks; `text` is still Latin-1 bytes
// as characters, to be decoded with the charset.
struct Rfc2231Param {
    std::optional<std::string> charset;
    std::optional<std::string> language;
    std::string text;
    friend bool operator==(const Rfc2231Param&, const Rfc2231Param&) = default;
};
using ParamValue = std::variant<PlainParam, Rfc2231Param>;

struct SplitParams {
    std::string_view value;                  // before the first ";", stripped
    std::optional<std::string_view> params;  // after it, stripped; none without a ";"
};
SplitParams split_header_params(std::string_view text);

// Parameter `param` (any case) of the first header named `header`; none without either.
std::optional<ParamValue> content_param(const std::vector<HeaderField>& headers,
                                        std::string_view param, std::string_view header);
std::string decode_param_value(const ParamValue& value);
std::string unquote(std::string_view text);
// Appends `run` (ASCII) with every "%XX" turned into that byte, read as Latin-1.
void percent_decode_latin1(std::string_view run, std::string& out);

// Lower-cased "main/sub", "text/plain" when malformed, the part's default without the header.
std::string content_type(const Message& message);
std::string content_maintype(const Message& message);
std::optional<std::string> content_charset(const std::vector<HeaderField>& headers);
std::optional<std::string> content_disposition(const std::vector<HeaderField>& headers);
void remove_headers(std::vector<HeaderField>& headers, std::string_view name);

}  // namespace tessivo::mime
