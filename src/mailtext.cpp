#include "mailtext.hpp"

#include "codecs.hpp"
#include "htmltext.hpp"
#include "mime/fields.hpp"
#include "mime/header.hpp"
#include "mime/payload.hpp"
#include "pystr.hpp"

namespace tessivo {
namespace {

// Python whitespace among ASCII: TAB to CR and U+001C to the blank.
constexpr bool is_ascii_space(unsigned char c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20);
}

// collapse_whitespace, and with `trim` the blanks at both ends dropped, in one pass.
std::string collapse(std::string_view text, bool trim) {
    std::string out;
    out.reserve(text.size());
    bool in_run = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = pos;
        auto byte = static_cast<unsigned char>(text[pos]);
        bool space;
        if (byte < 0x80) {
            ++pos;
            space = is_ascii_space(byte);
        } else {
            space = pystr::is_py_whitespace(pystr::next_char(text, pos));
        }
        if (space) {
            in_run = true;
            continue;
        }
        if (in_run && !(trim && out.empty())) out += ' ';
        in_run = false;
        out.append(text.data() + start, pos - start);
    }
    if (in_run && !trim) out += ' ';
    return out;
}

// Character references decoded, whitespace collapsed and trimmed. A text without "&" has no
// references, so a body is not copied once more just to find none.
std::string normalize_decoded(std::string_view decoded) {
    if (decoded.find('&') == std::string_view::npos) return collapse(decoded, true);
    return collapse(htmltext::decode_html_entities(decoded), true);
}

}  // namespace

std::string collapse_whitespace(std::string_view text) {
    return collapse(text, false);
}

std::string normalize_text(std::string_view text) {
    // Encoded words all start with "=?": without one the decoder would only copy the text.
    if (text.find("=?") == std::string_view::npos) return normalize_decoded(text);
    return normalize_decoded(mime::header_to_text(text));
}

std::string normalize_text(const mime::Bytes& raw) {
    return normalize_decoded(mime::header_bytes_to_text(raw.view()));
}

std::optional<std::string> decode_text_part(const std::vector<mime::HeaderField>& headers,
                                            std::string_view body) {
    std::optional<std::string> charset = mime::content_charset(headers);
    std::optional<codecs::CodecKind> codec = codecs::lookup_codec(charset ? *charset : "utf-8");
    if (!codec) return std::nullopt;
    auto text = codecs::decode_bytes(body, *codec, false);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::string message_body_text(const mime::Message& message) {
    std::string joined;
    bool first = true;
    auto add_piece = [&](std::string piece) {
        if (first) {
            joined = std::move(piece);
            first = false;
        } else {
            joined += ' ';
            joined += piece;
        }
    };
    if (message.parts() != nullptr) {
        for (const mime::Message* part : mime::walk_parts(message)) {
            std::string type = mime::content_type(*part);
            if (type != "text/plain" && type != "text/html") continue;
            if (mime::content_disposition(part->headers) == "attachment") continue;
            std::optional<mime::Bytes> body = mime::decoded_payload(*part);
            if (!body) continue;
            std::optional<std::string> text = decode_text_part(part->headers, body->view());
            if (!text) continue;
            add_piece(type == "text/html" ? htmltext::html_to_text(*text) : std::move(*text));
        }
    } else {
        std::optional<mime::Bytes> body = mime::decoded_payload(message);
        if (body && !body->empty()) {
            if (std::optional<std::string> text = decode_text_part(message.headers, body->view())) {
                add_piece(mime::content_type(message) == "text/html" ? htmltext::html_to_text(*text)
                                                                     : std::move(*text));
            }
        }
    }
    return normalize_text(joined);
}

}  // namespace tessivo
