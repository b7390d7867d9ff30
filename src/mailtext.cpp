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

// collapse_whitespace, and with `trim` the blanks at both ends dropped, in one pass from `in`
// (n bytes) to `out`, which may be `in` itself: every byte is written at or before the place it
// was read from, and never over a byte not yet read. Gives the length written. Sixteen bytes at
// a time are copied, a lone ASCII whitespace byte written as the blank it becomes, up to the
// first byte that needs a closer look: a possible non-ASCII whitespace character, or ASCII
// whitespace followed by more whitespace.
size_t collapse_into(const char* const in, const size_t n, char* const out, bool trim) {
    using bytescan::Block;
    using bytescan::load_block;
    const std::string_view text(in, n);
    char* o = out;
    bool in_run = false;
    size_t pos = 0;
    while (pos < n) {
        // Outside a run the last character written is not whitespace. Blocks read one byte
        // ahead; o stays at or before out + pos.
        if (!in_run && !(trim && o == out)) {
            while (pos + sizeof(Block) < n) {
                const Block b = load_block(in + pos);
                const Block next = load_block(in + pos + 1);
                const auto spaces = ascii_spaces(b);
                const auto stop =
                    wide_space_leads(b) | (spaces & (ascii_spaces(next) | wide_space_leads(next)));
                const Block blanks = reinterpret_cast<const Block&>(spaces);
                const Block written = (b & ~blanks) | (blanks & ' ');
                // A whole block moves on by a constant, so that the next loads need not wait
                // for this block's test; the bytes it covers are all read.
                if (!bytescan::any_lane(stop)) {
                    bytescan::store_block(o, written);
                    o += sizeof(Block);
                    pos += sizeof(Block);
                    continue;
                }
                // Only the lanes before the stop: the ones after it are not read yet.
                const unsigned copied = bytescan::first_lane(stop);
                char lanes[sizeof(Block)];
                bytescan::store_block(lanes, written);
                std::memcpy(o, lanes, copied);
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
        if (in_run && !(trim && o == out)) *o++ = ' ';
        in_run = false;
        std::memmove(o, in + char_start, pos - char_start);
        o += pos - char_start;
    }
    if (in_run && !trim) *o++ = ' ';
    return static_cast<size_t>(o - out);
}

std::string collapse(std::string_view text, bool trim) {
    std::string out;
    // The result is never longer than the text: every run shrinks to one blank.
    out.resize_and_overwrite(text.size(), [&](char* const start, size_t) {
        return collapse_into(text.data(), text.size(), start, trim);
    });
    return out;
}

// Character references decoded, whitespace collapsed and trimmed. A text without "&" has no
// references, so a body is not copied once more just to find none.
std::string normalize_decoded(std::string_view decoded) {
    if (decoded.find('&') == std::string_view::npos) return collapse(decoded, true);
    return collapse(htmltext::decode_html_entities(decoded), true);
}

// normalize_text of a text that is not needed afterwards; whitespace is collapsed where the
// text lies, so that a body is held once, not twice. Decoding encoded words or references
// makes a new text, as either may lengthen what it decodes.
void normalize_in_place(std::string& text) {
    if (text.find("=?") != std::string::npos) text = mime::header_to_text(text);
    if (text.find('&') != std::string::npos) text = htmltext::decode_html_entities(text);
    text.resize(collapse_into(text.data(), text.size(), text.data(), true));
}

std::optional<codecs::CodecKind> text_codec(const std::vector<mime::HeaderField>& headers) {
    std::optional<std::string> charset = mime::content_charset(headers);
    return codecs::lookup_codec(charset ? *charset : "utf-8");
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
    std::optional<codecs::CodecKind> codec = text_codec(headers);
    if (!codec) return std::nullopt;
    auto text = codecs::decode_bytes(body, *codec, false);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<std::string> decode_text_part(const std::vector<mime::HeaderField>& headers,
                                            mime::Bytes&& body) {
    std::optional<codecs::CodecKind> codec = text_codec(headers);
    if (!codec) return std::nullopt;
    using Kind = codecs::CodecKind::Kind;
    // Valid UTF-8, or ASCII, decodes to itself.
    if ((codec->kind == Kind::Utf8 && pystr::is_valid_utf8(body.view())) ||
        (codec->kind == Kind::Ascii && pystr::is_ascii(body.view()))) {
        return std::move(body).into_string();
    }
    auto text = codecs::decode_bytes(body.view(), *codec, false);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::string message_body_text(const mime::Message& message) {
    // The texts of the parts, each as it will be joined; a text/html part as its text.
    std::vector<std::string> pieces;
    auto add_piece = [&](const std::vector<mime::HeaderField>& headers, std::string_view type,
                         mime::Bytes&& body) {
        std::optional<std::string> text = decode_text_part(headers, std::move(body));
        if (!text) return;
        pieces.push_back(type == "text/html" ? htmltext::html_to_text(*text) : std::move(*text));
    };
    if (message.parts() != nullptr) {
        for (const mime::Message* part : mime::walk_parts(message)) {
            std::string type = mime::content_type(*part);
            if (type != "text/plain" && type != "text/html") continue;
            if (mime::content_disposition(part->headers) == "attachment") continue;
            std::optional<mime::Bytes> body = mime::decoded_payload(*part);
            if (body) add_piece(part->headers, type, std::move(*body));
        }
    } else {
        std::optional<mime::Bytes> body = mime::decoded_payload(message);
        if (body && !body->empty()) {
            add_piece(message.headers, mime::content_type(message), std::move(*body));
        }
    }
    // Joined with one blank between texts; each is let go once copied, so that the body is
    // held about once, not once in pieces and once joined.
    std::string joined;
    if (pieces.size() == 1) {
        joined = std::move(pieces.front());
    } else if (!pieces.empty()) {
        size_t size = pieces.size() - 1;
        for (const std::string& piece : pieces) size += piece.size();
        joined.reserve(size);
        for (std::string& piece : pieces) {
            if (&piece != &pieces.front()) joined += ' ';
            joined += piece;
            std::string().swap(piece);
        }
    }
    normalize_in_place(joined);
    return joined;
}

}  // namespace tessivo
