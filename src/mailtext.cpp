#include "mailtext.hpp"

#include <cstring>

#include "bytescan.hpp"
#include "codecs.hpp"
#include "htmltext.hpp"
#include "mime/fields.hpp"
#include "mime/header.hpp"
#include "mime/payload.hpp"
#include "pystr.hpp"

namespace tessivo {
namespace {

// Lanes holding an ASCII whitespace byte, the blank included.
auto ascii_spaces(const bytescan::Block& b) {
    return (b - 0x09 < 5) | (b - 0x1c < 5);
}
// Lanes holding the lead byte of a non-ASCII whitespace character: 0xC2 (U+0085, U+00A0), 0xE1
// (U+1680), 0xE2 (U+2000 to U+205F) or 0xE3 (U+3000). Other non-ASCII bytes never begin one.
auto wide_space_leads(const bytescan::Block& b) {
    return (b == 0xc2) | (b - 0xe1 < 3);
}

// collapse_whitespace, and with `trim` the blanks at both ends dropped, in one pass. Sixteen
// bytes at a time are copied, a lone ASCII whitespace byte written as the blank it becomes, up
// to the first byte that needs a closer look: a possible non-ASCII whitespace character, or
// ASCII whitespace followed by more whitespace.
std::string collapse(std::string_view text, bool trim) {
    using bytescan::Block;
    using bytescan::load_block;
    const char* const in = text.data();
    const size_t n = text.size();
    std::string out;
    // The result is never longer than the text: every run shrinks to one blank.
    out.resize_and_overwrite(n, [&](char* const start, size_t) {
        char* o = start;
        bool in_run = false;
        size_t pos = 0;
        while (pos < n) {
            // Outside a run the last character written is not whitespace. Blocks read one byte
            // ahead; o stays at or before start + pos, so the stores fit.
            if (!in_run && !(trim && o == start)) {
                while (pos + sizeof(Block) < n) {
                    const Block b = load_block(in + pos);
                    const Block next = load_block(in + pos + 1);
                    const auto spaces = ascii_spaces(b);
                    const auto stop = wide_space_leads(b) |
                                      (spaces & (ascii_spaces(next) | wide_space_leads(next)));
                    const Block blanks = reinterpret_cast<const Block&>(spaces);
                    bytescan::store_block(o, (b & ~blanks) | (blanks & ' '));
                    // A whole block moves on by a constant, so that the next loads need not
                    // wait for this block's test.
                    if (!bytescan::any_lane(stop)) {
                        o += sizeof(Block);
                        pos += sizeof(Block);
                        continue;
                    }
                    const unsigned copied = bytescan::first_lane(stop);
                    o += copied;
                    pos += copied;
                    break;
                }
            }
            const size_t char_start = pos;
            const auto byte = static_cast<unsigned char>(in[pos]);
            bool space;
            if (byte < 0x80) {
                ++pos;
                space = pystr::is_py_whitespace_ascii(byte);
            } else {
                space = pystr::is_py_whitespace(pystr::next_char(text, pos));
            }
            if (space) {
                in_run = true;
                continue;
            }
            if (in_run && !(trim && o == start)) *o++ = ' ';
            in_run = false;
            std::memcpy(o, in + char_start, pos - char_start);
            o += pos - char_start;
        }
        if (in_run && !trim) *o++ = ' ';
        return static_cast<size_t>(o - start);
    });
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

std::string normalize_header_value(const mime::Bytes& raw) {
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
