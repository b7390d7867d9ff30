#include "cv/pdf/census.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessivo::cv::pdf {

namespace {

bool is_white(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Byte classes for count_items_anywhere: 0 white space or a closing delimiter, 1 an opening
// delimiter that starts an item ("[", "<", "(", "{"), 2 "/" or "%", 3 a regular character.
constexpr std::array<uint8_t, 256> kClasses = [] {
    std::array<uint8_t, 256> classes{};
    for (std::size_t c = 0; c < 256; ++c) classes[c] = 3;
    for (const char c : {'\0', '\t', '\n', '\f', '\r', ' ', ')', '>', ']', '}'}) {
        classes[static_cast<unsigned char>(c)] = 0;
    }
    for (const char c : {'[', '<', '(', '{'}) classes[static_cast<unsigned char>(c)] = 1;
    for (const char c : {'/', '%'}) classes[static_cast<unsigned char>(c)] = 2;
    return classes;
}();

bool is_regular(unsigned char c) {
    return !is_white(c) && !is_pdf_delimiter(c);
}

bool is_hex_or_white(unsigned char c) {
    return is_white(c) || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
           (c >= 'A' && c <= 'F');
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

// Occurrences of "N G obj": a rebuilt cross-reference table gets an entry for each line that
// declares an object, wherever it stands, and an object's offset can only point at one.
std::size_t count_obj_words(std::string_view bytes) {
    // Sixteen bytes at a time, looking closer only at blocks that hold a "j": a plain search
    // would stop at every "o" of megabytes of compressed stream data.
    const char* b = bytes.data();
    const std::size_t n = bytes.size();
    // "N G obj", as the reader finds objects: digits, blanks, digits, blanks before the word.
    const auto is_obj_at = [&](std::size_t j) {
        if (b[j] != 'j' || b[j - 1] != 'b' || b[j - 2] != 'o') return false;
        std::size_t k = j - 2;
        for (int part = 0; part < 4; ++part) {
            const bool digits = part % 2 == 1;
            const std::size_t end = k;
            while (k > 0 && (digits ? (b[k - 1] >= '0' && b[k - 1] <= '9')
                                    : is_white(static_cast<unsigned char>(b[k - 1])))) {
                --k;
            }
            if (k == end) return false;
        }
        return true;
    };
    std::size_t count = 0;
    std::size_t at = 2;  // where an "obj" could end
#if defined(__SSE2__)
    const __m128i js = _mm_set1_epi8('j');
    for (; at + 16 <= n; at += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
        auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, js)));
        while (hits != 0) {
            const auto bit = static_cast<std::size_t>(__builtin_ctz(hits));
            if (is_obj_at(at + bit)) ++count;
            hits &= hits - 1;
        }
    }
#endif
    for (; at < n; ++at) {
        if (is_obj_at(at)) ++count;
    }
    return count;
}

// The first "endstream" at or after `from`, or the end of the data.
std::size_t find_endstream(std::string_view bytes, std::size_t from) {
    static constexpr std::string_view kEnd = "endstream";
    if (from >= bytes.size()) return bytes.size();
    const void* found = memmem(bytes.data() + from, bytes.size() - from, kEnd.data(), kEnd.size());
    if (!found) return bytes.size();
    return static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
}

// What the census needs of a stream's dictionary (the top-level one of the object), read before
// its data: the /Length, and the entries a cross-reference stream makes the reader create (/Index
// pairs name first object and count; without /Index the stream covers /Size objects; both are
// read, and the larger is charged).
class XrefWatch {
  public:
    void reset() { *this = XrefWatch(); }

    // An array or dictionary opened, `depth_after` deep: a value of the top dictionary.
    void open(int depth_after) {
        if (depth_after != 2) return;
        in_index_ = key_ == "Index";
        index_position_ = 0;
        key_ = {};
    }
    void close(int depth_after) {
        if (depth_after == 1) {
            in_index_ = false;
            key_ = {};
        }
    }
    void name(int depth, std::string_view bare) {
        if (depth != 1) return;
        if (key_.empty()) {
            key_ = bare;
            return;
        }
        if (key_ == "Type" && bare == "XRef") is_xref_ = true;
        key_ = {};
    }
    // Every key, whatever its value.
    void key_seen(int depth, std::string_view bare) {
        if (depth != 1 || !key_.empty()) return;
        if (bare == "Filter") has_filter_ = true;
        if (bare == "N") has_n_ = true;
        if (bare == "First") has_first_ = true;
    }
    void token(int depth, std::string_view text) {
        if (depth == 2 && in_index_) {
            if (index_position_++ % 2 == 1) index_sum_ = saturating_add(index_sum_, number(text));
            return;
        }
        if (depth != 1 || key_.empty()) return;
        if (key_ == "Size") size_ = number(text);
        if (key_ == "Length") length_ = number(text);  // of "N 0 R" only N: checked when used
        key_ = {};
    }
    void other_value(int depth) {
        if (depth == 1) key_ = {};
    }
    std::size_t declared() const { return is_xref_ ? std::max(size_, index_sum_) : 0; }
    std::size_t length() const { return length_; }
    // The reader unpacks a stream as an object stream only when it has both.
    bool could_be_object_stream() const { return has_n_ && has_first_; }
    bool has_filter() const { return has_filter_; }

  private:
    static std::size_t number(std::string_view text) {
        std::size_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc::result_out_of_range) return SIZE_MAX;
        return error == std::errc{} && end == text.data() + text.size() ? value : 0;
    }

    std::string_view key_;  // a name at the top dictionary's level waiting for its value
    bool is_xref_ = false;
    bool has_filter_ = false;
    bool has_n_ = false;
    bool has_first_ = false;
    bool in_index_ = false;
    std::size_t index_position_ = 0;
    std::size_t index_sum_ = 0;
    std::size_t size_ = 0;
    std::size_t length_ = SIZE_MAX;
};

// Where the data of a stream whose keyword ends at `at` ends: where its /Length says when an
// "endstream" stands there (after blanks), else at the next "endstream".
std::size_t stream_data_end(std::string_view b, std::size_t at, std::size_t length) {
    std::size_t start = at;
    if (start < b.size() && b[start] == '\r') ++start;
    if (start < b.size() && b[start] == '\n') ++start;
    if (length <= b.size() - start) {
        std::size_t end = start + length;
        while (end < b.size() && is_white(static_cast<unsigned char>(b[end]))) ++end;
        if (b.substr(end).starts_with("endstream")) return end;
    }
    return find_endstream(b, at);
}

// Where a literal string whose body starts at `at` ends: the index of its closing parenthesis, or
// the end of the data.
std::size_t literal_end(std::string_view b, std::size_t at) {
    int depth = 1;
    while (at < b.size()) {
        const char c = b[at];
        if (c == '\\') {
            at += 2;
            continue;
        }
        if (c == '(') ++depth;
        if (c == ')' && --depth == 0) return at;
        ++at;
    }
    return b.size();
}

}  // namespace

FileCensus census_file(std::string_view b, std::size_t limit) {
    FileCensus census;
    const std::size_t n = b.size();
    int depth = 0;
    XrefWatch xref;
    const auto opaque = [&](std::size_t begin, std::size_t end) {
        const std::size_t words = count_obj_words(b.substr(begin, end - begin));
        if (words == 0) return;
        census.opaque.push_back(ByteRange{begin, end});
        census.items = saturating_add(census.items, words);
    };
    // Where the last two tokens at the top level began: "N G" before "obj".
    std::size_t previous = SIZE_MAX;
    std::size_t before_previous = SIZE_MAX;
    std::size_t object_offset = SIZE_MAX;
    std::size_t i = 0;
    while (i < n && census.items <= limit) {
        const auto c = static_cast<unsigned char>(b[i]);
        if (is_white(c)) {
            ++i;
            continue;
        }
        switch (c) {
            case '%': {
                const std::size_t end = std::min(b.find_first_of("\r\n", i), n);
                opaque(i + 1, end);
                i = end;
                break;
            }
            case '(': {
                const std::size_t end = literal_end(b, i + 1);
                ++census.items;
                xref.other_value(depth);
                opaque(i + 1, end);
                i = end < n ? end + 1 : n;
                break;
            }
            case '<':
                ++census.items;
                if (i + 1 < n && b[i + 1] == '<') {
                    ++depth;
                    if (depth == 1) xref.reset();
                    xref.open(depth);
                    i += 2;
                } else {
                    // A hex string ends at its ">" or at the first byte that cannot be in it,
                    // where the reader goes on lexing too.
                    xref.other_value(depth);
                    ++i;
                    while (i < n && is_hex_or_white(static_cast<unsigned char>(b[i]))) ++i;
                    if (i < n && b[i] == '>') ++i;
                }
                break;
            case '>':
                if (i + 1 < n && b[i + 1] == '>') {
                    depth = std::max(0, depth - 1);
                    xref.close(depth);
                    i += 2;
                } else {
                    ++i;
                }
                break;
            case '[':
                ++census.items;
                ++depth;
                xref.open(depth);
                ++i;
                break;
            case ']':
                depth = std::max(0, depth - 1);
                xref.close(depth);
                ++i;
                break;
            case '{':
                ++census.items;
                ++i;
                break;
            case '/': {
                std::size_t end = i + 1;
                while (end < n && is_regular(static_cast<unsigned char>(b[end]))) ++end;
                ++census.items;
                xref.key_seen(depth, b.substr(i + 1, end - i - 1));
                xref.name(depth, b.substr(i + 1, end - i - 1));
                i = end;
                break;
            }
            default: {
                if (!is_regular(c)) {  // a stray ")" or "}"
                    ++i;
                    break;
                }
                std::size_t end = i;
                while (end < n && is_regular(static_cast<unsigned char>(b[end]))) ++end;
                const std::string_view token = b.substr(i, end - i);
                ++census.items;
                const std::size_t token_start = i;
                i = end;
                if (token == "stream" && depth == 0) {
                    census.items = saturating_add(census.items, xref.declared());
                    const std::size_t close = stream_data_end(b, i, xref.length());
                    if (!xref.has_filter() && xref.could_be_object_stream() &&
                        object_offset != SIZE_MAX) {
                        census.unfiltered.push_back(
                            PlainStream{object_offset, ByteRange{i, close}});
                    }
                    xref.reset();
                    opaque(i, close);
                    i = close;
                } else if (token == "obj") {
                    xref.reset();
                    object_offset = depth == 0 ? before_previous : SIZE_MAX;
                } else {
                    xref.token(depth, token);
                }
                if (depth == 0) {
                    before_previous = previous;
                    previous = token_start;
                }
                break;
            }
        }
    }
    return census;
}

std::size_t count_items_anywhere(std::string_view bytes, std::size_t limit) {
    std::size_t count = 0;
    bool in_run = false;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const uint8_t kind = kClasses[static_cast<unsigned char>(bytes[at])];
        const bool regular = kind == 3;
        count += static_cast<std::size_t>((regular && !in_run) || kind == 1);
        in_run = regular;
        // Checked now and then: the count grows by at most one per byte.
        if ((at & 0xFFF) == 0 && count > limit) return count;
    }
    return count;
}

bool is_pdf_delimiter(unsigned char c) {
    switch (c) {
        case '(':
        case ')':
        case '<':
        case '>':
        case '[':
        case ']':
        case '{':
        case '}':
        case '/':
        case '%':
            return true;
        default:
            return false;
    }
}

}  // namespace tessivo::cv::pdf
