#include "binascii.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <utility>

#include "pystr.hpp"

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
        } else if (pos + 1 < data.size() && pystr::hex_digit_value(next) >= 0 &&
                   pystr::hex_digit_value(data[pos + 1]) >= 0) {
            out.push_back(static_cast<char>(pystr::hex_digit_value(next) << 4 |
                                            pystr::hex_digit_value(data[pos + 1])));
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

namespace {

// Where the base64 decoder puts its bytes: into a text, or only into a count.
struct TextSink {
    std::string out;
    void reserve(size_t input_size) { out.reserve(input_size / 4 * 3 + 3); }
    void put(unsigned value) { out.push_back(static_cast<char>(value)); }
};
struct CountSink {
    size_t count = 0;
    void reserve(size_t) {}
    void put(unsigned) { ++count; }
};

// The bytes that base64 decoding reads: all of `data`, or with `skip_line_ends` every byte but
// CR and LF (a body's lines joined without their ends), read in order without a copy.
class Base64Input {
  public:
    Base64Input(std::string_view data, bool skip_line_ends)
        : data_(data), skip_(skip_line_ends), size_(data.size()) {
        if (skip_) size_ -= static_cast<size_t>(std::ranges::count_if(data, is_line_end));
    }
    size_t size() const { return size_; }
    // The next byte; only called size() times.
    unsigned char next() {
        if (skip_) {
            while (is_line_end(data_[pos_])) ++pos_;
        }
        return static_cast<unsigned char>(data_[pos_++]);
    }
    std::string joined() const {
        if (!skip_) return std::string(data_);
        std::string out;
        out.reserve(size_);
        std::ranges::copy_if(data_, std::back_inserter(out),
                             [](char c) { return !is_line_end(c); });
        return out;
    }

  private:
    static bool is_line_end(char c) { return c == '\r' || c == '\n'; }
    std::string_view data_;
    bool skip_;
    size_t size_;
    size_t pos_ = 0;
};

// a2b_base64 of the input followed by `pads` more "=" bytes; false when it fails.
template <typename Sink>
bool run_base64(Base64Input input, size_t pads_after, bool strict, Sink& sink) {
    const size_t data_size = input.size();
    const size_t size = data_size + pads_after;
    constexpr unsigned char kPad = '=';
    unsigned position = 0;  // within the current group of four
    unsigned carried = 0;
    unsigned pads = 0;
    bool padding_started = false;
    for (size_t i = 0; i < size; ++i) {
        const unsigned char byte = i < data_size ? input.next() : kPad;
        if (strict && i == 0 && byte == '=') return false;
        if (byte == '=') {
            padding_started = true;
            if (strict && position == 0) return false;
            if (position >= 2 && position + ++pads >= 4) return !(strict && i + 1 < size);
            continue;
        }
        const unsigned value = kBase64Values[byte];
        if (value == kNotBase64) {
            if (strict) return false;
            continue;
        }
        if (strict && padding_started) return false;
        pads = 0;
        switch (position) {
            case 0:
                carried = value;
                break;
            case 1:
                sink.put((carried << 2 | value >> 4) & 0xFF);
                carried = value & 0x0F;
                break;
            case 2:
                sink.put((carried << 4 | value >> 2) & 0xFF);
                carried = value & 0x03;
                break;
            default:
                sink.put((carried << 6 | value) & 0xFF);
                break;
        }
        position = (position + 1) % 4;
    }
    return position == 0;
}

// The body decoding with padding repair, into a fresh sink; none when only the fallback (the
// input itself) is left.
template <typename Sink>
std::optional<Sink> run_base64_lenient(Base64Input input) {
    const size_t n = input.size();
    // Stray characters make the length useless for padding: then try without, then with the
    // most padding a group can need (extra padding is ignored).
    const std::pair<size_t, bool> attempts[] = {{(4 - n % 4) % 4, true}, {0, false}, {2, false}};
    for (const auto& [pads, strict] : attempts) {
        Sink sink;
        sink.reserve(n);
        if (run_base64(input, pads, strict, sink)) return sink;
    }
    return std::nullopt;
}

std::string decode_lenient(Base64Input input) {
    if (std::optional<TextSink> decoded = run_base64_lenient<TextSink>(input)) {
        return std::move(decoded->out);
    }
    return input.joined();
}

size_t decoded_lenient_size(Base64Input input) {
    if (std::optional<CountSink> counted = run_base64_lenient<CountSink>(input)) {
        return counted->count;
    }
    return input.size();
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view data, bool strict) {
    TextSink sink;
    sink.reserve(data.size());
    if (!run_base64(Base64Input(data, false), 0, strict, sink)) return std::nullopt;
    return std::move(sink.out);
}

std::string decode_base64_lenient(std::string_view data) {
    return decode_lenient(Base64Input(data, false));
}

size_t decoded_base64_lenient_size(std::string_view data) {
    return decoded_lenient_size(Base64Input(data, false));
}

std::string decode_base64_body(std::string_view body) {
    return decode_lenient(Base64Input(body, true));
}

size_t decoded_base64_body_size(std::string_view body) {
    return decoded_lenient_size(Base64Input(body, true));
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
