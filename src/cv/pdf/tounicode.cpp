#include "cv/pdf/tounicode.hpp"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <vector>

#include "cv/pdf/codepoints.hpp"
#include "cv/pdf/encodings.hpp"
#include "pystr.hpp"

namespace tessivo::cv::pdf {
namespace {

__extension__ using UInt128 = unsigned __int128;

constexpr std::string_view kLengthExceeded = "Maximum /ToUnicode length exceeded";
constexpr std::string_view kSizeReached = "Maximum /ToUnicode size limit reached";

std::optional<Int128> parse_int(std::string_view t, unsigned base) {
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    bool prefixed = false;
    if (base == 16 && i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        i += 2;
        prefixed = true;
    }
    const UInt128 limit = (UInt128{1} << 127) - (negative ? 0 : 1);
    UInt128 value = 0;
    bool any_digit = false;
    bool after_underscore = false;
    for (; i < t.size(); ++i) {
        if (t[i] == '_') {
            // Single underscores between digits, and one right after the prefix.
            if (after_underscore || (!any_digit && !prefixed)) return std::nullopt;
            after_underscore = true;
            continue;
        }
        const int digit = base == 16 ? pystr::hex_digit_value(t[i])
                                     : (t[i] >= '0' && t[i] <= '9' ? t[i] - '0' : -1);
        if (digit < 0) return std::nullopt;
        if (value > (limit - static_cast<unsigned>(digit)) / base) return std::nullopt;
        value = value * base + static_cast<unsigned>(digit);
        any_digit = true;
        after_underscore = false;
    }
    if (!any_digit || after_underscore) return std::nullopt;
    if (negative)
        return value == UInt128{1} << 127 ? -static_cast<Int128>(value - 1) - 1
                                          : -static_cast<Int128>(value);
    return static_cast<Int128>(value);
}

// Two hexadecimal digits per byte; nullopt for an odd length or any other character.
std::optional<std::string> hex_to_bytes(std::string_view token) {
    if (token.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(token.size() / 2);
    for (size_t i = 0; i < token.size(); i += 2) {
        const int high = pystr::hex_digit_value(token[i]);
        const int low = pystr::hex_digit_value(token[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high << 4 | low));
    }
    return out;
}

void strip_set(std::string_view& s, std::string_view set) {
    const size_t first = s.find_first_not_of(set);
    if (first == std::string_view::npos) {
        s = {};
        return;
    }
    s = s.substr(first, s.find_last_not_of(set) - first + 1);
}

template <typename IsSeparator>
std::vector<std::string_view> split_tokens(std::string_view line, IsSeparator is_separator) {
    std::vector<std::string_view> tokens;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_separator(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !is_separator(line[i])) ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

bool is_space(char c) {
    return c == ' ';
}

bool is_ascii_whitespace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A code written in code_length bytes, big-endian, as key text: one byte as Latin-1, more as
// UTF-16BE (an odd length cannot be decoded, which drops the line).
struct KeyText {
    std::optional<std::u32string> text;
    std::optional<PdfError> error;  // the code does not fit
};

KeyText code_key_text(Int128 code, size_t code_length) {
    const bool fits = code >= 0 && (code_length >= 16 || code < (Int128{1} << (8 * code_length)));
    if (!fits) return {std::nullopt, other_error("OverflowError: int too big to convert")};
    std::string bytes(code_length, '\0');
    auto value = static_cast<UInt128>(code);
    for (size_t i = code_length; i-- > 0 && value != 0; value >>= 8) {
        bytes[i] = static_cast<char>(static_cast<uint8_t>(value & 0xFF));
    }
    if (code_length == 1) return {decode_latin1(bytes), std::nullopt};
    return {decode_utf16be(bytes), std::nullopt};
}

// Upper-case hexadecimal of `value` with at least `width` digits.
std::string padded_hex(UInt128 value, size_t width) {
    std::string digits;
    do {
        digits.push_back("0123456789ABCDEF"[static_cast<unsigned>(value & 0xF)]);
        value >>= 4;
    } while (value != 0);
    if (digits.size() < width) digits.append(width - digits.size(), '0');
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// Normalises a CMap body for the line reader in one pass over it, without intermediate copies.
// The result is what these steps give, one after the other: the block markers put on lines of
// their own ("beginbfchar", "endbfchar", "beginbfrange", "endbfrange", each replaced everywhere
// before the next), "<<" and ">>" made "{" and "}" on lines of their own; then the text split at
// every remaining "<", each piece's part before its first ">" taken as a hex string (blanks
// removed, "." when empty, a blank after it) and the pieces joined by blanks; then "[" spaced,
// "]" spaced with a line end after it, and carriage returns made line feeds.
class CMapPreparer {
  public:
    explicit CMapPreparer(std::string_view body) : s_(body) {
        out_.reserve(body.size() + body.size() / 8 + 16);
    }

    std::string run() {
        start_piece(0);
        size_t i = 0;
        while (i < s_.size()) {
            const char c = s_[i];
            if (c == '<' || c == '>') {
                const size_t run = run_length(i);
                for (size_t k = 0; k + 1 < run; k += 2)
                    emit_piece_text(c == '<' ? "\n{\n" : "\n}\n");
                if (run % 2 == 1) {
                    if (c == '<') {
                        emit_final(' ');
                        start_piece(i + run);
                    } else {
                        close_head_or_emit();
                    }
                }
                i += run;
            } else if (c == 'b' || c == 'e') {
                i = marker(i);
            } else if (is_special(c)) {
                emit_piece(c);
                ++i;
            } else {
                // A run of characters that every step leaves alone.
                size_t j = i + 1;
                while (j < s_.size() && !is_special(s_[j])) ++j;
                if (in_head_) head_empty_ = false;
                out_.append(s_.substr(i, j - i));
                i = j;
            }
        }
        return std::move(out_);
    }

  private:
    std::string_view s_;
    std::string out_;
    bool in_head_ = false;     // before the first ">" of a piece that has one
    bool head_empty_ = true;   // nothing of the piece met yet
    size_t next_lone_lt_ = 0;  // position of the next "<" left over by "<<", or npos
    size_t next_lone_gt_ = 0;  // likewise for ">"
    bool lt_known_ = false;
    bool gt_known_ = false;

    // A character some step changes or looks at.
    static bool is_special(char c) {
        switch (c) {
            case '<':
            case '>':
            case 'b':
            case 'e':
            case '[':
            case ']':
            case '\r':
            case ' ':
                return true;
            default:
                return false;
        }
    }

    bool at(size_t i, std::string_view word) const { return s_.substr(i, word.size()) == word; }

    size_t run_length(size_t i) const {
        size_t j = i;
        while (j < s_.size() && s_[j] == s_[i]) ++j;
        return j - i;
    }

    // The next "<" or ">" at or after `from` (which starts no run of that character midway)
    // that "<<" or ">>" leave over: the last of a run of odd length.
    size_t next_lone(char c, size_t from) const {
        size_t i = from;
        while ((i = s_.find(c, i)) != std::string_view::npos) {
            const size_t run = run_length(i);
            if (run % 2 == 1) return i + run - 1;
            i += run;
        }
        return std::string_view::npos;
    }

    void start_piece(size_t from) {
        if (!lt_known_ || (next_lone_lt_ != std::string_view::npos && next_lone_lt_ < from)) {
            next_lone_lt_ = next_lone('<', from);
            lt_known_ = true;
        }
        if (!gt_known_ || (next_lone_gt_ != std::string_view::npos && next_lone_gt_ < from)) {
            next_lone_gt_ = next_lone('>', from);
            gt_known_ = true;
        }
        in_head_ = next_lone_gt_ != std::string_view::npos && next_lone_gt_ < next_lone_lt_;
        head_empty_ = true;
    }

    void close_head_or_emit() {
        if (!in_head_) {
            emit_piece('>');
            return;
        }
        if (head_empty_) emit_final('.');
        emit_final(' ');
        in_head_ = false;
    }

    // The markers, with the precedence of replacing each everywhere before the next: they can
    // only overlap in one "e", where a marker ending in "range" meets one starting with "end".
    size_t marker(size_t i) {
        constexpr std::string_view kBeginChar = "beginbfchar";
        constexpr std::string_view kEndChar = "endbfchar";
        constexpr std::string_view kBeginRange = "beginbfrange";
        constexpr std::string_view kEndRange = "endbfrange";
        for (const std::string_view word : {kBeginChar, kEndChar}) {
            if (at(i, word)) {
                emit_marker(word);
                return i + word.size();
            }
        }
        for (const std::string_view word : {kBeginRange, kEndRange}) {
            if (!at(i, word)) continue;
            // An "endbfchar" sharing the final "e" was replaced first; this word is plain text.
            if (at(i + word.size() - 1, kEndChar)) {
                for (const char c : word.substr(0, word.size() - 1)) emit_piece(c);
                return i + word.size() - 1;
            }
            emit_marker(word);
            return i + word.size();
        }
        emit_piece(s_[i]);
        return i + 1;
    }

    void emit_marker(std::string_view word) {
        emit_piece('\n');
        emit_piece_text(word);
        emit_piece('\n');
    }

    void emit_piece_text(std::string_view text) {
        for (const char c : text) emit_piece(c);
    }

    // A character of the piece being split.
    void emit_piece(char c) {
        if (in_head_) {
            head_empty_ = false;
            if (c == ' ') return;
        }
        emit_final(c);
    }

    void emit_final(char c) {
        switch (c) {
            case '[':
                out_.append(" [ ");
                break;
            case ']':
                out_.append(" ]\n ");
                break;
            case '\r':
                out_.push_back('\n');
                break;
            default:
                out_.push_back(c);
        }
    }
};

class CMapReader {
  public:
    explicit CMapReader(ToUnicodeState& state) : state_(state) {}

    PdfResult<void> read(std::string_view text) {
        size_t from = 0;
        while (from <= text.size()) {
            size_t end = text.find('\n', from);
            if (end == std::string_view::npos) end = text.size();
            std::string_view raw = text.substr(from, end - from);
            from = end + 1;
            strip_set(raw, " \t");
            if (raw.empty() || raw.front() == '%') continue;
            std::string with_spaces;
            std::string_view line = raw;
            if (raw.find('\t') != std::string_view::npos) {
                with_spaces.assign(raw);
                std::replace(with_spaces.begin(), with_spaces.end(), '\t', ' ');
                line = with_spaces;
            }
            if (line.find("beginbfrange") != std::string_view::npos) {
                in_range_ = true;
            } else if (line.find("endbfrange") != std::string_view::npos) {
                in_range_ = false;
            } else if (line.find("beginbfchar") != std::string_view::npos) {
                in_char_ = true;
            } else if (line.find("endbfchar") != std::string_view::npos) {
                in_char_ = false;
            } else if (in_range_) {
                if (auto r = bfrange_line(line); !r) return r;
            } else if (in_char_) {
                if (auto r = bfchar_line(line); !r) return r;
            }
        }
        return {};
    }

  private:
    ToUnicodeState& state_;
    bool in_range_ = false;
    bool in_char_ = false;
    std::optional<Int128> open_list_;  // the next code of a bfrange list left open

    void insert(std::u32string key, std::u32string value, Int128 code) {
        state_.to_unicode.insert(std::move(key), std::move(value));
        state_.code_list.add(code);
    }

    PdfResult<void> bfchar_line(std::string_view line) {
        const auto tokens = split_tokens(line, is_space);
        if (state_.code_list.size() + tokens.size() / 2 > kMaxToUnicodeEntries) {
            return std::unexpected(limit_error(kSizeReached));
        }
        // The first token sets the code length only once it has passed the length check: a
        // lone giant token must not make every later range key that long.
        if (tokens.empty()) return {};
        if (tokens[0].size() > kMaxSourceCodeChars) {
            return std::unexpected(limit_error(kLengthExceeded));
        }
        state_.code_length = tokens[0].size() / 2;
        for (size_t i = 0; i + 1 < tokens.size(); i += 2) {
            const std::string_view source = tokens[i];
            const std::string_view dest = tokens[i + 1];
            if (source.size() > kMaxSourceCodeChars) {
                return std::unexpected(limit_error(kLengthExceeded));
            }
            std::u32string value;
            if (dest != ".") {
                if (dest.size() > kMaxDestinationChars) {
                    return std::unexpected(limit_error(kLengthExceeded));
                }
                if (const auto bytes = hex_to_bytes(dest)) {
                    if (dest.size() < 4) {
                        value = decode_latin1(*bytes);
                    } else if (auto decoded = decode_utf16be(*bytes)) {
                        value = std::move(*decoded);
                    } else {
                        return {};
                    }
                }
            }
            const auto source_bytes = hex_to_bytes(source);
            if (!source_bytes) return {};
            std::optional<std::u32string> key = *state_.code_length == 1
                                                    ? decode_latin1(*source_bytes)
                                                    : decode_utf16be(*source_bytes);
            if (!key) return {};
            state_.to_unicode.insert(std::move(*key), std::move(value));
            const auto code = parse_hex_int(source);
            if (!code) return {};
            state_.code_list.add(*code);
        }
        return {};
    }

    // One destination of a bfrange list. nullopt: the line is dropped.
    PdfResult<std::optional<bool>> list_item(std::string_view token, Int128& code) {
        if (token.size() > kMaxDestinationChars) {
            return std::unexpected(limit_error(kLengthExceeded));
        }
        if (state_.code_list.size() + 1 > kMaxToUnicodeEntries) {
            return std::unexpected(limit_error(kSizeReached));
        }
        const auto bytes = hex_to_bytes(token);
        if (!bytes) return std::optional<bool>();
        auto value = decode_utf16be(*bytes);
        if (!value) return std::optional<bool>();
        KeyText key = code_key_text(code, *state_.code_length);
        if (key.error) return std::unexpected(std::move(*key.error));
        if (!key.text) return std::optional<bool>();
        insert(std::move(*key.text), std::move(*value), code);
        ++code;
        return std::optional<bool>(true);
    }

    // The list items of `tokens` from `first` on, starting at `code`. Returns whether the list
    // was closed, or nullopt when the line was dropped.
    PdfResult<std::optional<bool>> list_items(std::span<const std::string_view> tokens,
                                              Int128& code) {
        for (const std::string_view token : tokens) {
            if (token == "]") return std::optional<bool>(true);
            auto item = list_item(token, code);
            if (!item) return item;
            if (!*item) return std::optional<bool>();
        }
        return std::optional<bool>(false);
    }

    PdfResult<void> bfrange_line(std::string_view line) {
        const auto tokens = split_tokens(line, is_ascii_whitespace);
        if (open_list_) {
            Int128 code = *open_list_;
            auto closed = list_items(tokens, code);
            if (!closed) return std::unexpected(std::move(closed.error()));
            if (!*closed) return {};  // dropped: the next line repeats these codes
            open_list_ = **closed ? std::nullopt : std::optional<Int128>(code);
            return {};
        }
        if (tokens.size() < 2) return {};
        if (tokens[0].size() > kMaxSourceCodeChars || tokens[1].size() > kMaxSourceCodeChars) {
            return std::unexpected(limit_error(kLengthExceeded));
        }
        const auto first = parse_hex_int(tokens[0]);
        const auto last = parse_hex_int(tokens[1]);
        if (!first || !last) return {};
        state_.code_length = (std::max(tokens[0].size(), tokens[1].size()) + 1) / 2;
        if (tokens.size() < 3) return {};
        Int128 code = *first;
        if (tokens[2] == "[") {
            auto closed = list_items(std::span(tokens).subspan(3), code);
            if (!closed) return std::unexpected(std::move(closed.error()));
            if (*closed && !**closed) open_list_ = code;
            return {};
        }
        return range_line(tokens[2], code, *last);
    }

    PdfResult<void> range_line(std::string_view start, Int128 code, Int128 last) {
        if (start.size() > kMaxDestinationChars) {
            return std::unexpected(limit_error(kLengthExceeded));
        }
        const auto dest_start = parse_hex_int(start);
        if (!dest_start) return {};
        const size_t width = std::max<size_t>(4, start.size());
        // Source codes have at most 16 hex digits, so the count cannot overflow.
        const Int128 count = last >= code ? last - code + 1 : 0;
        if (static_cast<Int128>(state_.code_list.size()) + count >
            static_cast<Int128>(kMaxToUnicodeEntries)) {
            return std::unexpected(limit_error(kSizeReached));
        }
        auto dest = static_cast<UInt128>(*dest_start);
        for (; code <= last; ++code, ++dest) {
            KeyText key = code_key_text(code, *state_.code_length);
            if (key.error) return std::unexpected(std::move(*key.error));
            if (!key.text) return {};
            // A negative start is written with a sign, which never reads as hex.
            if (*dest_start < 0) return {};
            const auto bytes = hex_to_bytes(padded_hex(dest, width));
            if (!bytes) return {};
            if (bytes->size() > kMaxRangeDestinationBytes) {
                return std::unexpected(limit_error(kLengthExceeded));
            }
            auto value = decode_utf16be(*bytes);
            if (!value) return {};
            insert(std::move(*key.text), std::move(*value), code);
        }
        return {};
    }
};

}  // namespace

void CodeList::add(Int128 code) {
    ++count_;
    if (code < 0) {
        negative_ = true;
    } else if (code < 256 && !seen_[static_cast<size_t>(code)]) {
        seen_[static_cast<size_t>(code)] = true;
        low_[low_count_++] = static_cast<uint8_t>(code);
    }
}

std::optional<Int128> parse_hex_int(std::string_view token) {
    return parse_int(token, 16);
}

std::optional<Int128> parse_decimal_int(std::string_view token) {
    return parse_int(token, 10);
}

std::string prepare_cmap_text(std::string_view body) {
    strip_set(body, " \t\n\r\v\f");
    return CMapPreparer(body).run();
}

PdfResult<void> read_tounicode_cmap(std::string_view text, ToUnicodeState& state) {
    return CMapReader(state).read(text);
}

PdfResult<void> type1_builtin_encoding(std::string_view program, ToUnicodeState& state) {
    if (program.size() < 6) return {};
    std::string_view clear = program.substr(0, program.find("eexec\n"));
    if (clear.size() < 9) return {};
    const size_t at = clear.find("/Encoding");
    if (at == std::string_view::npos) return {};
    std::string_view part = clear.substr(at + 9);
    part = part.substr(0, part.find("/Encoding"));

    size_t from = 0;
    while (from <= part.size()) {
        size_t end = part.find_first_of("\r\n", from);
        if (end == std::string_view::npos) end = part.size();
        const std::string_view line = part.substr(from, end - from);
        from = end + 1;
        if (line.size() < 3 || !line.starts_with("dup")) continue;
        const auto words = split_tokens(line, is_space);
        if (words.size() < 3 || (words.size() > 3 && words[3] != "put")) continue;
        const auto code = parse_decimal_int(words[1]);
        if (!code) continue;
        const std::string_view glyph = words[2];
        if (!pystr::is_valid_utf8(glyph)) {
            return std::unexpected(other_error("UnicodeDecodeError"));
        }
        if (!glyph.starts_with('/')) continue;
        std::optional<std::u32string> text;
        if (const auto known = glyph_to_text(glyph.substr(1))) {
            text = std::u32string(*known);
        } else if (pystr::count_chars(glyph) > 3 && glyph.starts_with("/uni")) {
            const auto point = parse_hex_int(glyph.substr(4));
            if (point && *point >= 0 && *point < 0x110000) {
                text = std::u32string(1, static_cast<char32_t>(*point));
            }
        }
        // Any other name is read by the glyph list's rules ("a.sc", "f_f_i", "u1F600").
        if (!text) text = glyph_name_text(glyph.substr(1));
        if (!text) continue;
        if (*code < 0 || *code >= 0x110000) {
            return std::unexpected(other_error("chr() arg not in range"));
        }
        state.to_unicode.insert(std::u32string(1, static_cast<char32_t>(*code)), std::move(*text));
        state.code_list.add(*code);
    }
    return {};
}

}  // namespace tessivo::cv::pdf
