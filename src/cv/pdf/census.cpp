#include "cv/pdf/census.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace tessivo::cv::pdf {

namespace {

bool is_white(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool is_delimiter(unsigned char c) {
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

bool is_regular(unsigned char c) {
    return !is_white(c) && !is_delimiter(c);
}

bool is_hex_or_white(unsigned char c) {
    return is_white(c) || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
           (c >= 'A' && c <= 'F');
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

// Occurrences of "obj" (also inside "endobj"): a rebuilt cross-reference table gets an entry for
// each line that declares an object, wherever it stands.
std::size_t count_obj_words(std::string_view bytes) {
    std::size_t count = 0;
    for (std::size_t at = bytes.find("obj"); at != std::string_view::npos;
         at = bytes.find("obj", at + 3)) {
        ++count;
    }
    return count;
}

// The entries a cross-reference stream makes the reader create: read from its dictionary (the
// top-level one of the object) before its data. /Index pairs name first object and count; without
// /Index the stream covers /Size objects. Both are read, and the larger is charged.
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
    void token(int depth, std::string_view text) {
        if (depth == 2 && in_index_) {
            if (index_position_++ % 2 == 1) index_sum_ = saturating_add(index_sum_, number(text));
            return;
        }
        if (depth != 1 || key_.empty()) return;
        if (key_ == "Size") size_ = number(text);
        key_ = {};
    }
    void other_value(int depth) {
        if (depth == 1) key_ = {};
    }
    std::size_t declared() const { return is_xref_ ? std::max(size_, index_sum_) : 0; }

  private:
    static std::size_t number(std::string_view text) {
        std::size_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc::result_out_of_range) return SIZE_MAX;
        return error == std::errc{} && end == text.data() + text.size() ? value : 0;
    }

    std::string_view key_;  // a name at the top dictionary's level waiting for its value
    bool is_xref_ = false;
    bool in_index_ = false;
    std::size_t index_position_ = 0;
    std::size_t index_sum_ = 0;
    std::size_t size_ = 0;
};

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
        census.opaque.push_back(ByteRange{begin, end});
        census.items = saturating_add(census.items, count_obj_words(b.substr(begin, end - begin)));
    };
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
                i = end;
                if (token == "stream" && depth == 0) {
                    census.items = saturating_add(census.items, xref.declared());
                    xref.reset();
                    const std::size_t close = std::min(b.find("endstream", i), n);
                    opaque(i, close);
                    i = close;
                } else if (token == "obj") {
                    xref.reset();
                } else {
                    xref.token(depth, token);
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
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_regular(c)) {
            if (!in_run) {
                ++count;
                in_run = true;
            }
            continue;
        }
        in_run = false;
        if (c == '[' || c == '<' || c == '(' || c == '{') ++count;
        if (count > limit) break;
    }
    return count;
}

}  // namespace tessivo::cv::pdf
