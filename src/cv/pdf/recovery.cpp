#include "cv/pdf/recovery.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "cv/pdf/census.hpp"

namespace tessivo::cv::pdf {

namespace {

// While it rebuilds, the reader cuts a token after this many bytes.
constexpr std::size_t kMaxTokenRead = 100;
// A trailer nested deeper than this is not taken to parse as a dictionary.
constexpr std::size_t kMaxParseDepth = 256;

// The reader's white space: NUL, tab, line feed, vertical tab, form feed, carriage return, space.
bool is_white(unsigned char c) {
    return c == 0 || (c >= '\t' && c <= '\r') || c == ' ';
}

bool is_eol(unsigned char c) {
    return c == '\n' || c == '\r';
}

bool is_regular(unsigned char c) {
    return !is_white(c) && !is_pdf_delimiter(c);
}

unsigned char byte_at(std::string_view bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]);
}

// The first token at or after `from`, past white space and comments; bytes.size() when none.
std::size_t next_token(std::string_view bytes, std::size_t from) {
    std::size_t p = from;
    while (p < bytes.size()) {
        const unsigned char c = byte_at(bytes, p);
        if (is_white(c)) {
            ++p;
        } else if (c == '%') {
            while (p < bytes.size() && !is_eol(byte_at(bytes, p))) ++p;
        } else {
            break;
        }
    }
    return p;
}

// The end of the run of regular characters (a number or a keyword) at `from`.
std::size_t regular_end(std::string_view bytes, std::size_t from) {
    std::size_t p = from;
    while (p < bytes.size() && is_regular(byte_at(bytes, p))) ++p;
    return p;
}

// One past the ")" that closes the literal string opening at `from`; nothing when no ")" closes
// it before `stop`.
std::optional<std::size_t> string_end(std::string_view bytes, std::size_t from, std::size_t stop) {
    std::size_t depth = 0;
    for (std::size_t p = from; p < stop; ++p) {
        const unsigned char c = byte_at(bytes, p);
        if (c == '\\') {
            ++p;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            return p + 1;
        }
    }
    return std::nullopt;
}

// One past the ">" that closes the hexadecimal string opening at `from`, or `stop`.
std::size_t hex_end(std::string_view bytes, std::size_t from, std::size_t stop) {
    const std::size_t close = bytes.substr(0, stop).find('>', from);
    return close == std::string_view::npos ? stop : close + 1;
}

// The bytes the reader reads for the token at `at` while it rebuilds (the byte that ends it
// included).
std::size_t token_read(std::string_view bytes, std::size_t at) {
    const std::size_t stop = std::min(bytes.size(), at + kMaxTokenRead);
    const unsigned char c = byte_at(bytes, at);
    const bool doubled = at + 1 < bytes.size() && bytes[at + 1] == static_cast<char>(c);
    std::size_t end = at + 1;
    if (c == '(') {
        end = string_end(bytes, at, stop).value_or(stop);
    } else if (c == '<') {
        end = doubled ? at + 2 : hex_end(bytes, at, stop);
    } else if (c == '>') {
        end = doubled ? at + 2 : at + 1;
    } else if (c == '/') {
        end = std::min(regular_end(bytes, at + 1), stop);
    } else if (is_regular(c)) {
        end = std::min(regular_end(bytes, at), stop);
    }
    return end - at + 1;
}

// An integer token: an optional sign and one or more digits.
bool is_integer(std::string_view word) {
    if (!word.empty() && (word.front() == '+' || word.front() == '-')) word.remove_prefix(1);
    return !word.empty() &&
           std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A real number: an optional sign, digits and one "." with a digit somewhere.
bool is_real(std::string_view word) {
    if (!word.empty() && (word.front() == '+' || word.front() == '-')) word.remove_prefix(1);
    if (std::count(word.begin(), word.end(), '.') != 1 || word.size() < 2) return false;
    return std::all_of(word.begin(), word.end(),
                       [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// How far the reader's parse of the dictionary at `from` ("<<", after "trailer") reaches, and
// whether it surely gives a dictionary: its brackets balance, every key is a name, every value is
// whole, it holds no keyword the reader does not know and no "stream" follows it. Anything else,
// or reaching `stop`, gives {stop, false}: the reader may then read on to the end of the file.
struct Parse {
    std::size_t end = 0;
    bool dictionary = false;
};

Parse parse_dictionary(std::string_view bytes, std::size_t from, std::size_t stop) {
    enum Item : uint8_t { kName, kInteger, kOther };
    struct Frame {
        bool dictionary = false;
        std::vector<Item> items;
    };
    const Parse unsure{stop, false};
    const std::string_view view = bytes.substr(0, stop);
    std::vector<Frame> frames;
    const auto add = [&](Item item) { frames.back().items.push_back(item); };
    std::size_t p = from;
    while (true) {
        p = next_token(view, p);
        if (p >= view.size()) return unsure;
        const unsigned char c = byte_at(view, p);
        const bool doubled = p + 1 < view.size() && view[p + 1] == static_cast<char>(c);
        if (c == '<' && doubled) {
            if (frames.size() == kMaxParseDepth) return unsure;
            frames.push_back(Frame{true, {}});
            p += 2;
        } else if (c == '[') {
            if (frames.size() == kMaxParseDepth) return unsure;
            frames.push_back(Frame{false, {}});
            p += 1;
        } else if ((c == '>' && doubled) || c == ']') {
            if (frames.empty() || frames.back().dictionary != (c == '>')) return unsure;
            const std::vector<Item>& items = frames.back().items;
            if (frames.back().dictionary) {
                if (items.size() % 2 != 0) return unsure;
                for (std::size_t i = 0; i < items.size(); i += 2) {
                    if (items[i] != kName) return unsure;
                }
            }
            frames.pop_back();
            p += c == '>' ? 2 : 1;
            if (frames.empty()) {
                const std::size_t after = next_token(view, p);
                if (after >= bytes.size()) return Parse{p, true};
                if (after >= view.size()) return unsure;
                const std::string_view word = view.substr(after, regular_end(view, after) - after);
                if (word == "stream") return unsure;
                return Parse{p, true};
            }
            add(kOther);
        } else if (frames.empty() || !(c == '(' || c == '<' || c == '/' || is_regular(c))) {
            return unsure;  // a value outside the dictionary, ")", a lone ">", "{", "}"
        } else if (c == '(') {
            const auto end = string_end(view, p, view.size());
            if (!end) return unsure;
            p = *end;
            add(kOther);
        } else if (c == '<') {
            const std::size_t close = view.find('>', p);
            if (close == std::string_view::npos) return unsure;
            const std::size_t end = close + 1;
            for (std::size_t i = p + 1; i + 1 < end; ++i) {
                const unsigned char h = byte_at(view, i);
                const bool hex = (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') ||
                                 (h >= 'A' && h <= 'F') || is_white(h);
                if (!hex) return unsure;
            }
            p = end;
            add(kOther);
        } else if (c == '/') {
            p = regular_end(view, p + 1);
            add(kName);
        } else {
            const std::size_t end = regular_end(view, p);
            const std::string_view word = view.substr(p, end - p);
            p = end;
            std::vector<Item>& items = frames.back().items;
            if (is_integer(word)) {
                add(kInteger);
            } else if (word == "R") {
                // "N G R" is one value.
                if (items.size() < 2 || items[items.size() - 1] != kInteger ||
                    items[items.size() - 2] != kInteger) {
                    return unsure;
                }
                items.resize(items.size() - 2);
                add(kOther);
            } else if (is_real(word) || word == "true" || word == "false" || word == "null") {
                add(kOther);
            } else {
                return unsure;
            }
        }
    }
}

// The work of the reader's further reads after the first token of a line, at `at`: the
// generation and "obj" after an integer, the object after "trailer" until one is a dictionary.
std::size_t first_token_work(std::string_view bytes, std::size_t at, bool& trailer_found,
                             std::size_t room) {
    const std::size_t n = bytes.size();
    const std::size_t end = regular_end(bytes, at);
    const std::string_view word = bytes.substr(at, end - at);
    if (is_integer(word)) {
        std::size_t work = 0;
        const std::size_t second = next_token(bytes, end);
        work += second - end;
        if (second == n) return work;
        work += token_read(bytes, second);
        const std::size_t second_end = regular_end(bytes, second);
        if (!is_integer(bytes.substr(second, second_end - second))) return work;
        const std::size_t third = next_token(bytes, second_end);
        work += third - second_end;
        if (third < n) work += token_read(bytes, third);
        return work;
    }
    if (word != "trailer" || trailer_found) return 0;
    const std::size_t object = next_token(bytes, end);
    const std::size_t to_end = kTrailerParseWeight * (n - end);
    if (object + 1 >= n || bytes[object] != '<' || bytes[object + 1] != '<') return to_end;
    // Look no further than the work left allows.
    const std::size_t reach = room / kTrailerParseWeight + 1;
    const std::size_t stop = n - object > reach ? object + reach : n;
    const Parse parse = parse_dictionary(bytes, object, stop);
    if (!parse.dictionary) return to_end;
    trailer_found = true;
    return kTrailerParseWeight * (parse.end - end);
}

// Like next_token, but what is skipped is taken from `budget`; nothing once it is spent.
std::optional<std::size_t> next_token_within(std::string_view bytes, std::size_t from,
                                             std::size_t& budget) {
    const std::size_t stop = bytes.size() - from > budget ? from + budget : bytes.size();
    const std::size_t found = next_token(bytes.substr(0, stop), from);
    if (found >= stop) return std::nullopt;
    budget -= found - from;
    return found;
}

bool integer_equals(std::string_view word, int64_t expected) {
    if (!is_integer(word)) return false;
    if (word.front() == '+') word.remove_prefix(1);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return error == std::errc{} && end == word.data() + word.size() && value == expected;
}

}  // namespace

std::size_t rebuild_work(std::string_view bytes, std::size_t limit) {
    const std::size_t n = bytes.size();
    std::size_t work = n;  // the search for every line end
    // Line starts (0, and each byte after a run of line ends) whose first token is not found
    // yet: a token read from any of them skips to the same next token.
    std::size_t pending = n > 0 ? 1 : 0;
    std::size_t pending_sum = 0;
    bool trailer_found = false;
    std::size_t p = 0;
    while (p < n && work <= limit) {
        const unsigned char c = byte_at(bytes, p);
        if (is_eol(c)) {
            while (p < n && is_eol(byte_at(bytes, p))) ++p;
            if (p < n) {
                ++pending;
                pending_sum += p;
            }
            continue;
        }
        if (is_white(c)) {
            ++p;
            continue;
        }
        if (c == '%') {
            while (p < n && !is_eol(byte_at(bytes, p))) ++p;
            continue;
        }
        // Every pending line reads this token; it is the first token of the last of them.
        work += pending * (p + token_read(bytes, p)) - pending_sum;
        work += first_token_work(bytes, p, trailer_found, limit - std::min(work, limit));
        pending = 0;
        pending_sum = 0;
        // The rest of the line is never read as a first token.
        while (p < n && !is_eol(byte_at(bytes, p))) ++p;
    }
    // Lines with no token after them skip to the end of the file.
    if (p >= n) work += pending * n - pending_sum;
    return work;
}

bool holds_object_header(std::string_view bytes, std::size_t offset, int64_t number,
                         int64_t generation, std::size_t& skip_budget) {
    if (offset >= bytes.size()) return false;
    std::size_t p = offset;
    for (const int64_t expected : {number, generation}) {
        const auto token = next_token_within(bytes, p, skip_budget);
        if (!token) return false;
        const std::size_t end = regular_end(bytes, *token);
        if (!integer_equals(bytes.substr(*token, end - *token), expected)) return false;
        p = end;
    }
    const auto keyword = next_token_within(bytes, p, skip_budget);
    if (!keyword) return false;
    return bytes.substr(*keyword, regular_end(bytes, *keyword) - *keyword) == "obj";
}

}  // namespace tessivo::cv::pdf
