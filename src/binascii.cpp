#include "binascii.hpp"

#include <array>
#include <cstdint>

namespace tessivo::binascii {
namespace {

constexpr uint8_t kNotBase64 = 0xFF;

constexpr std::array<uint8_t, 256> make_base64_table() {
    std::array<uint8_t, 256> table{};
    table.fill(kNotBase64);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
    }
    return table;
}

constexpr std::array<uint8_t, 256> kBase64Values = make_base64_table();

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool is_uu_char(unsigned char c) {
    return c >= 0x20 && c <= 0x60;
}

}  // namespace

std::string decode_quoted_printable(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    size_t pos = 0;
    while (pos < data.size()) {
        const size_t eq = data.find('=', pos);
        if (eq == std::string_view::npos) {
            out.append(data.substr(pos));
            break;
        }
        out.append(data.substr(pos, eq - pos));
        pos = eq + 1;
        if (pos >= data.size()) break;  // a lone "=" at the very end is dropped
        const char next = data[pos];
        if (next == '\n' || next == '\r') {
            // Soft line break; after a CR anything up to the LF is line-end debris.
            if (next == '\r') {
                const size_t lf = data.find('\n', pos);
                pos = lf == std::string_view::npos ? data.size() : lf;
            }
            if (pos < data.size()) ++pos;
        } else if (next == '=') {
            out.push_back('=');
            ++pos;
        } else if (pos + 1 < data.size() && hex_value(next) >= 0 && hex_value(data[pos + 1]) >= 0) {
            out.push_back(static_cast<char>(hex_value(next) << 4 | hex_value(data[pos + 1])));
            pos += 2;
        } else {
            out.push_back('=');  // the byte after it is read again as an ordinary byte
        }
    }
    return out;
}

std::vector<std::string_view> split_lines_bytes(std::string_view data) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < data.size()) {
        const size_t end = data.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(data.substr(start));
            break;
        }
        lines.push_back(data.substr(start, end - start));
        start = end + 1;
        if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
    }
    return lines;
}

std::optional<std::string> decode_base64(std::string_view data, bool strict) {
    if (strict && !data.empty() && data.front() == '=') return std::nullopt;
    std::string out;
    out.reserve(data.size() / 4 * 3 + 3);
    unsigned position = 0;  // within the current group of four
    unsigned carried = 0;
    unsigned pads = 0;
    bool padding_started = false;
    for (size_t i = 0; i < data.size(); ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (byte == '=') {
            padding_started = true;
            if (strict && position == 0) return std::nullopt;
            if (position >= 2 && position + ++pads >= 4) {
                if (strict && i + 1 < data.size()) return std::nullopt;
                return out;
            }
            continue;
        }
        const unsigned value = kBase64Values[byte];
        if (value == kNotBase64) {
            if (strict) return std::nullopt;
            continue;
        }
        if (strict && padding_started) return std::nullopt;
        pads = 0;
        switch (position) {
            case 0:
                carried = value;
                break;
            case 1:
                out.push_back(static_cast<char>(carried << 2 | value >> 4));
                carried = value & 0x0F;
                break;
            case 2:
                out.push_back(static_cast<char>(carried << 4 | value >> 2));
                carried = value & 0x03;
                break;
            default:
                out.push_back(static_cast<char>(carried << 6 | value));
                break;
        }
        position = (position + 1) % 4;
    }
    if (position != 0) return std::nullopt;
    return out;
}

std::string decode_base64_lenient(std::string_view data) {
    std::string padded(data);
    padded.append((4 - data.size() % 4) % 4, '=');
    if (auto decoded = decode_base64(padded, true)) return std::move(*decoded);
    // Stray characters make the length useless for padding: try without, then with the most
    // padding a group can need (extra padding is ignored).
    if (auto decoded = decode_base64(data, false)) return std::move(*decoded);
    padded.assign(data);
    padded.append("==");
    if (auto decoded = decode_base64(padded, false)) return std::move(*decoded);
    return std::string(data);
}

std::optional<std::string> decode_uu_line(std::string_view line) {
    // An empty line reads as a count byte of 0, as Python's reads the terminating NUL.
    const auto count_byte = static_cast<unsigned char>(line.empty() ? 0 : line.front());
    size_t remaining = (count_byte - 0x20u) & 0x3Fu;
    std::string out;
    out.reserve(remaining);
    size_t pos = 1;
    unsigned bits = 0;
    unsigned bit_count = 0;
    for (; remaining > 0; ++pos) {
        unsigned value = 0;  // missing characters at the line end count as zero bits
        if (pos < line.size() && line[pos] != '\n' && line[pos] != '\r') {
            const auto byte = static_cast<unsigned char>(line[pos]);
            if (!is_uu_char(byte)) return std::nullopt;
            value = (byte - 0x20u) & 0x3Fu;
        }
        bits = bits << 6 | value;
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<char>(bits >> bit_count & 0xFF));
            bits &= (1u << bit_count) - 1;
            --remaining;
        }
    }
    for (; pos < line.size(); ++pos) {
        const char c = line[pos];
        if (c != ' ' && c != '`' && c != '\n' && c != '\r') return std::nullopt;
    }
    return out;
}

}  // namespace tessivo::binascii
