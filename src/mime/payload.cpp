/*
 * Decodes a part's body by its Content-Transfer-Encoding and lists a message's parts.
 * decoded_payload matches the stripped, lower-cased header against quoted-printable, base64 and
 * the uuencode names, and otherwise hands the raw bytes back. decoded_payload_size counts base64
 * without decoding and defers to decoded_payload for the rest. walk_parts flattens the tree with
 * an explicit stack.
 */
#include "mime/payload.hpp"

#include <algorithm>

#include "binascii.hpp"
#include "bytescan.hpp"
#include "pystr.hpp"

namespace tessivo::mime {
namespace {

bool is_uu_trim_byte(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

bool is_end_line(std::string_view line) {
    while (!line.empty() && is_uu_trim_byte(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_uu_trim_byte(line.back())) line.remove_suffix(1);
    return line == "end";
}

bool is_begin_line(std::string_view line) {
    if (!line.starts_with("begin ")) return false;
    std::string_view mode = line.substr(6);
    mode = mode.substr(0, mode.find(' '));
    return pystr::is_valid_utf8(mode) && pystr::is_valid_base8(mode);
}

// The Content-Transfer-Encoding, stripped and lower-cased; empty without the header.
std::string transfer_encoding(const Message& part) {
    std::optional<std::string> header = header_value(part.headers, "content-transfer-encoding");
    return header ? pystr::to_lower(pystr::trim_whitespace(*header)) : std::string();
}

}  // namespace

std::optional<std::string> decode_uu_file(std::string_view body) {
    // The lines of split_lines_bytes, taken one at a time: a list of them would hold 16 bytes
    // for every line, and a line can be one byte.
    size_t pos = 0;
    auto next_line = [&]() -> std::optional<std::string_view> {
        if (pos >= body.size()) return std::nullopt;
        // A line ends at CR, LF or CRLF: for "a\r\nb" the first line is "a", pos moves to 2, sees
        // the LF and steps to 3, so a CRLF never yields an empty line. A final terminator gives no
        // empty last line, as pos then reaches the end.
        const size_t end = std::min(bytescan::find_either(body, pos, '\r', '\n'), body.size());
        std::string_view line = body.substr(pos, end - pos);
        pos = end + 1;
        if (end < body.size() && body[end] == '\r' && pos < body.size() && body[pos] == '\n') ++pos;
        return line;
    };
    std::optional<std::string_view> line;
    // Everything before the first begin line is skipped; without one the body holds no file.
    while ((line = next_line()) && !is_begin_line(*line)) {
    }
    if (!line) return std::nullopt;
    std::string out;
    // Running out of lines before an end line keeps what was decoded so far. An empty line fails
    // the whole file, which also keeps front() below in range.
    while ((line = next_line())) {
        if (line->empty()) return std::nullopt;
        if (is_end_line(*line)) break;
        std::optional<std::string> decoded = binascii::decode_uu_line(*line);
        if (!decoded) {
            // Some encoders write more characters than the count byte announces.
            auto count = static_cast<size_t>((static_cast<unsigned char>(line->front()) - 32) & 63);
            // The count is the first byte minus 32, six bits, and the line is cut to that byte
            // plus the characters the count needs: count 45 gives (180+5)/3 = 61, and count 1
            // gives 3.
            decoded = binascii::decode_uu_line(
                line->substr(0, std::min(line->size(), (count * 4 + 5) / 3)));
            if (!decoded) return std::nullopt;
        }
        out += *decoded;
    }
    return out;
}

std::optional<Bytes> decoded_payload(const Message& part) {
    const Bytes* raw = part.raw();
    if (raw == nullptr) return std::nullopt;
    const std::string cte = transfer_encoding(part);
    if (cte == "quoted-printable") {
        return Bytes::owned(binascii::decode_quoted_printable(*raw));
    }
    if (cte == "base64") return Bytes::owned(binascii::decode_base64_body(*raw));
    if (cte == "x-uuencode" || cte == "uuencode" || cte == "uue" || cte == "x-uue") {
        // A uuencoded body that does not decode falls through to the raw bytes, as does any other
        // or missing encoding.
        if (std::optional<std::string> file = decode_uu_file(*raw)) {
            return Bytes::owned(std::move(*file));
        }
    }
    return *raw;
}

std::optional<size_t> decoded_payload_size(const Message& part) {
    const Bytes* raw = part.raw();
    if (raw == nullptr) return std::nullopt;
    if (transfer_encoding(part) == "base64") {
        return binascii::decoded_base64_body_size(*raw);
    }
    // With a Raw payload every path of decoded_payload returns a value, so the dereference holds.
    return decoded_payload(part)->size();
}

std::vector<const Message*> walk_parts(const Message& message) {
    std::vector<const Message*> out;
    std::vector<const Message*> pending{&message};
    while (!pending.empty()) {
        const Message* m = pending.back();
        pending.pop_back();
        out.push_back(m);
        if (const Parts* parts = m->parts()) {
            // Children are pushed in reverse so the first child is popped next, giving document
            // order without recursion.
            for (auto it = parts->rbegin(); it != parts->rend(); ++it) pending.push_back(&*it);
        }
    }
    return out;
}

}  // namespace tessivo::mime
