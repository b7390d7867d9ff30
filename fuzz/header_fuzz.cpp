// One header value: RFC 2047 encoded words decoded and joined, and the structured fields read
// from it (content type, charset, disposition, RFC 2231 parameters).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "mime/fields.hpp"
#include "mime/header.hpp"
#include "mime/message.hpp"
#include "mime/parser.hpp"
#include "pystr.hpp"

namespace {

using tessivo::fuzz::check;
namespace mime = tessivo::mime;
namespace pystr = tessivo::pystr;

void check_text(const std::string& text, const char* what) {
    check(pystr::is_valid_utf8(text), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = tessivo::fuzz::as_bytes(data, size);
    check_text(mime::header_bytes_to_text(bytes), "raw header bytes as text are UTF-8");

    // The text forms take text: what a caller hands over has been decoded already.
    const std::string text = pystr::replace_invalid_utf8(bytes);
    check_text(mime::header_to_text(text), "a decoded header is UTF-8");
    if (auto decoded = mime::decode_encoded_words(text)) {
        check_text(*decoded, "decoded encoded words are UTF-8");
        check(*decoded == mime::header_to_text(text), "header_to_text is the decoding when any");
    }

    (void)mime::split_header_params(text);
    for (const char* name : {"Content-Type", "Content-Disposition"}) {
        mime::Message message;
        message.headers.push_back(mime::HeaderField{name, mime::Bytes(bytes)});
        (void)mime::content_type(message);
        (void)mime::content_charset(message.headers);
        (void)mime::content_disposition(message.headers);
        (void)mime::content_boundary(message.headers);
        for (const char* param : {"name", "filename", "charset", "boundary"}) {
            if (auto value = mime::content_param(message.headers, param, name)) {
                check_text(mime::decode_param_value(*value), "a parameter value is UTF-8");
            }
        }
    }
    return 0;
}
