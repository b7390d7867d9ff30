/*
 * Text helpers that follow Python's str rules on UTF-8 bytes. decode_utf8_step is the single
 * decoder: validation, replacement, character stepping and int parsing all walk text through it or
 * through next_char. The whitespace and line-boundary scanners instead match their few multi-byte
 * sequences byte by byte and never decode. Case mapping takes an ASCII fast path and otherwise
 * calls ICU with the root locale, and lowercase_with_folds adds a fixed table of folds after
 * lower-casing. py_int and parse_int_base share strip_sign, strip_base_prefix and accumulate,
 * which read signs, prefixes, underscores and digits of any script as int() does, within int64_t.
 */
#include "pystr.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "error.hpp"

namespace tessivo::pystr {
namespace {

constexpr bool is_continuation(unsigned char b) {
    // A byte of the form 10xxxxxx never starts a character; the counting and boundary tests below
    // rely on this alone.
    return (b & 0xC0) == 0x80;
}

}  // namespace

// A bad sequence is cut right before the first byte that cannot continue it, and that byte
// starts the next step.
Utf8Step decode_utf8_step(std::string_view s, size_t pos) {
    // `pos` must be below s.size(), because byte(0) is read before any length check.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};
    const size_t left = s.size() - pos;
    // C0 and C1 could only start overlong two-byte forms, F5 and up would lead past U+10FFFF, and
    // 80 to BF are stray continuation bytes.
    if (b0 < 0xC2 || b0 > 0xF4) return {kReplacementChar, 1, false};
    if (b0 < 0xE0) {
        if (left < 2 || !is_continuation(byte(1))) return {kReplacementChar, 1, false};
        // C3 A9 decodes to (0x03 << 6) | 0x29 = U+00E9.
        return {static_cast<char32_t>((b0 & 0x1F) << 6 | (byte(1) & 0x3F)), 2, true};
    }
    // The second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
    if (left < 2 || byte(1) < low || byte(1) > high) return {kReplacementChar, 1, false};
    // E2 80 41 fails here with length 2, so the step covers E2 80 and the next step starts at 41.
    if (left < 3 || !is_continuation(byte(2))) return {kReplacementChar, 2, false};
    if (b0 < 0xF0) {
        return {static_cast<char32_t>((b0 & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F)),
                3, true};
    }
    if (left < 4 || !is_continuation(byte(3))) return {kReplacementChar, 3, false};
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (byte(1) & 0x3F) << 12 |
                                  (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F)),
            4, true};
}

namespace {

// Length of the ASCII run at `pos`, eight bytes at a time.
size_t ascii_run(std::string_view s, size_t pos) {
    size_t i = pos;
    // Copying into a word avoids an unaligned read. A high bit set in any of the eight bytes stops
    // the word loop, and the byte loop then finds the exact end.
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ULL) break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i - pos;
}

// The two whitespace sets: Python's, and Unicode White_Space (without U+001C-001F).
enum class Space : bool { Python, Unicode };

// Byte length of the whitespace character starting at `pos`, or 0. Every whitespace character
// is a complete sequence of its own, so this never needs to decode; but each of its bytes must be
// one that continues it, or a cut sequence would take the byte after it (E2 80 then a digit).
size_t whitespace_length_at(std::string_view s, size_t pos, Space set = Space::Python) {
    // `pos` must be below s.size(). Lead bytes other than C2 and E1 to E3 start no whitespace
    // character.
    const size_t left = s.size() - pos;
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        // U+001C to U+001F count only in the Python set.
        if (b0 >= 0x1C && b0 <= 0x1F) return set == Space::Python ? 1 : 0;
        return (b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20 ? 1 : 0;
    }
    if (b0 == 0xC2) return left >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;
    if (left < 3 || b0 < 0xE1 || b0 > 0xE3) return 0;
    const unsigned char b1 = byte(1);
    const unsigned char b2 = byte(2);
    switch (b0) {
        case 0xE1:  // U+1680
            return b1 == 0x9A && b2 == 0x80 ? 3 : 0;
        case 0xE2:  // U+2000-200A, U+2028, U+2029, U+202F, U+205F
            if (b1 == 0x80) {
                return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
            }
            return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
        default:  // U+3000
            return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
    }
}

size_t whitespace_length_before(std::string_view s, size_t end, Space set) {
    // Each probe asks for a character that starts n bytes back and is exactly n bytes long. A
    // trailing C2 A0 is found by the second probe, while its lone A0 fails the first.
    if (end >= 1 && whitespace_length_at(s, end - 1, set) == 1) return 1;
    if (end >= 2 && whitespace_length_at(s, end - 2, set) == 2) return 2;
    if (end >= 3 && whitespace_length_at(s, end - 3, set) == 3) return 3;
    return 0;
}

size_t skip_whitespace(std::string_view s, Space set) {
    size_t start = 0;
    while (start < s.size()) {
        const size_t n = whitespace_length_at(s, start, set);
        if (n == 0) break;
        start += n;
    }
    return start;
}

std::string_view trim(std::string_view text, Space set) {
    // The start is found first so the backward scan stops there; text that is all whitespace
    // leaves an empty view.
    const size_t start = skip_whitespace(text, set);
    size_t end = text.size();
    while (end > start) {
        const size_t n = whitespace_length_before(text, end, set);
        if (n == 0) break;
        end -= n;
    }
    return text.substr(start, end - start);
}

// Byte length of the line boundary at `pos` (2 for CR LF), or 0.
size_t line_boundary_length_at(std::string_view s, size_t pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    const size_t left = s.size() - pos;
    switch (byte(0)) {
        case '\r':
            // CR LF is one boundary of two bytes, and a lone CR is a boundary of its own.
            return left >= 2 && byte(1) == '\n' ? 2 : 1;
        case '\n':
        case 0x0B:
        case 0x0C:
        // U+001C to U+001E end a line but U+001F does not, unlike the whitespace set.
        case 0x1C:
        case 0x1D:
        case 0x1E:
            return 1;
        case 0xC2:  // U+0085
            return left >= 2 && byte(1) == 0x85 ? 2 : 0;
        case 0xE2:  // U+2028, U+2029
            return left >= 3 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9) ? 3 : 0;
        default:
            return 0;
    }
}

// The folds that lowercase_with_folds adds after lower-casing, by UTF-8 form.
struct Fold {
    std::string_view from;
    std::string_view to;
};
// Each source is a single character after lower-casing, while a target may be longer, so the text
// can grow.
constexpr std::array<Fold, 10> kFolds{{
    {"\u00DF", "ss"},
    {"\u017F", "s"},
    {"\u03C2", "\u03C3"},
    {"\uFB00", "ff"},
    {"\uFB01", "fi"},
    {"\uFB02", "fl"},
    {"\uFB03", "ffi"},
    {"\uFB04", "ffl"},
    {"\uFB05", "st"},
    {"\uFB06", "st"},
}};

// Every fold source starts with one of these lead bytes (ß, ſ, ς, the ligatures).
constexpr bool may_start_fold(unsigned char b) {
    // A cheap filter, so that apply_folds compares the table only at bytes that could start a
    // source.
    return b == 0xC3 || b == 0xC5 || b == 0xCF || b == 0xEF;
}

std::string apply_folds(std::string text) {
    // Text without a candidate lead byte is returned as it came, without building a copy.
    if (std::none_of(text.begin(), text.end(),
                     [](char b) { return may_start_fold(static_cast<unsigned char>(b)); })) {
        return text;
    }
    std::string out;
    out.reserve(text.size() + 8);
    const std::string_view view = text;
    size_t pos = 0;
    while (pos < view.size()) {
        const Fold* found = nullptr;
        if (may_start_fold(static_cast<unsigned char>(view[pos]))) {
            for (const Fold& fold : kFolds) {
                // Each source is a complete character, so none is a prefix of another and the
                // table's order does not change the result; "straße" becomes "strasse".
                if (view.substr(pos).starts_with(fold.from)) {
                    found = &fold;
                    break;
                }
            }
        }
        if (found != nullptr) {
            out += found->to;
            pos += found->from.size();
        } else {
            // A byte that starts no fold is copied alone, and the rest of an unmatched character
            // follows one byte at a time.
            out += view[pos++];
        }
    }
    return out;
}

// First code points of the runs of ten decimal digits in the Basic Multilingual Plane.
constexpr std::array<char32_t, 37> kDigitRunStarts{
    0x0030, 0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6,
    0x0C66, 0x0CE6, 0x0D66, 0x0DE6, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1090, 0x17E0,
    0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90, 0x1B50, 0x1BB0, 0x1C40, 0x1C50, 0xA620,
    0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10};

// The superscript digits that is_digit_char accepts besides decimal digits; decimal_value gives
// them no value, so int parsing refuses them.
constexpr std::array<char32_t, 10> kSuperscriptDigits{0x00B2, 0x00B3, 0x00B9, 0x2070, 0x2074,
                                                      0x2075, 0x2076, 0x2077, 0x2078, 0x2079};

struct SignedDigits {
    bool negative;
    std::string_view rest;
};

// Surrounding whitespace and one optional sign, as int() reads them; none when nothing is left.
std::optional<SignedDigits> strip_sign(std::string_view text) {
    // The trim uses the Python whitespace set; a sign with nothing after it gives none, so "-" and
    // " + " both fail.
    std::string_view t = trim_whitespace(text);
    if (t.empty()) return std::nullopt;
    const bool negative = t.front() == '-';
    // Only one sign is removed: "+-5" leaves "-5", which accumulate then refuses.
    if (t.front() == '+' || t.front() == '-') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    return SignedDigits{negative, t};
}

// Drops a base prefix ("0x", "0o", ...) and one "_" right after it. None when only the prefix
// (and that "_") is there.
std::optional<std::string_view> strip_base_prefix(std::string_view t, char lower_letter) {
    // t[1] | 0x20 lowers an ASCII letter, so "0X" counts as "0x"; text without the prefix is
    // returned whole.
    if (t.size() < 2 || t[0] != '0' || (t[1] | 0x20) != lower_letter) return t;
    t.remove_prefix(2);
    // "0x_1f" leaves "1f"; a second "_" stays and fails later as an underscore before any digit.
    if (!t.empty() && t.front() == '_') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    return t;
}

// The digits part of int(): a digit first, "_" only between two digits, magnitude at most
// 2**63 - 1.
template <typename DigitValue>
std::optional<int64_t> accumulate(std::string_view digits, bool negative, int64_t base,
                                  DigitValue digit_value) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t value = 0;
    bool seen_digit = false;
    bool after_underscore = false;
    size_t pos = 0;
    while (pos < digits.size()) {
        // Characters are read, not bytes, so digits of other scripts work; an invalid sequence
        // reads as U+FFFD, which has no digit value.
        const char32_t c = next_char(digits, pos);
        if (c == '_') {
            if (!seen_digit || after_underscore) return std::nullopt;
            after_underscore = true;
            continue;
        }
        const std::optional<int> digit = digit_value(c);
        if (!digit) return std::nullopt;
        // The check comes before multiplying. In base 10, 922337203685477580 followed by digit 7
        // gives exactly 2**63 - 1, while digit 8 is refused.
        if (value > (kMax - *digit) / base) return std::nullopt;
        value = value * base + *digit;
        seen_digit = true;
        after_underscore = false;
    }
    if (!seen_digit || after_underscore) return std::nullopt;
    // The magnitude is capped at 2**63 - 1 before the sign applies, so "-9223372036854775808"
    // gives none.
    return negative ? -value : value;
}

// int()'s digits in base 16: ASCII hexadecimal letters, and decimal digits of any script.
std::optional<int> hex_int_digit_value(char32_t c) {
    // Only ASCII letters count; other digits go through decimal_value, so Arabic-Indic digits are
    // valid hexadecimal digits here.
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return decimal_value(c);
}

}  // namespace

char32_t next_char(std::string_view text, size_t& pos) {
    // `pos` must be below text.size(). Each step advances at least one byte, so loops over
    // next_char always end.
    const Utf8Step d = decode_utf8_step(text, pos);
    pos += d.length;
    return d.c;
}

void append_utf8(std::string& out, char32_t c) {
    // Surrogates and values past U+10FFFF have no UTF-8 form and are written as U+FFFD.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // For U+00E9, 0xC0 | (0xE9 >> 6) gives C3, then 0x80 | 0x29 gives A9.
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        // ASCII runs are skipped a word at a time, so only bytes above 0x7F go through the
        // decoder.
        pos += ascii_run(bytes, pos);
        if (pos == bytes.size()) break;
        const Utf8Step d = decode_utf8_step(bytes, pos);
        if (!d.valid) return false;
        pos += d.length;
    }
    return true;
}

bool is_ascii(std::string_view bytes) {
    return ascii_run(bytes, 0) == bytes.size();
}

size_t count_chars(std::string_view text) {
    // Non-continuation bytes are counted, which is the number of code points in valid text. In
    // invalid text a stray continuation byte counts for nothing and a bad lead byte counts for
    // one.
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char b) {
        return !is_continuation(static_cast<unsigned char>(b));
    }));
}

std::string replace_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t copied = 0;  // bytes before this offset are in `out`
    size_t pos = 0;
    while (pos < bytes.size()) {
        pos += ascii_run(bytes, pos);
        if (pos == bytes.size()) break;
        const Utf8Step d = decode_utf8_step(bytes, pos);
        if (!d.valid) {
            // The bytes since the last bad step are copied in one piece, then one U+FFFD stands
            // for the whole bad step: "A", E2 80, "A" gives "A", U+FFFD, "A".
            out.append(bytes.substr(copied, pos - copied));
            out += kReplacementUtf8;
            copied = pos + d.length;
        }
        pos += d.length;
    }
    out.append(bytes.substr(copied));
    return out;
}

bool is_py_whitespace(char32_t c) {
    // ASCII goes to is_py_whitespace_ascii; the non-ASCII cases are the characters whose sequences
    // whitespace_length_at accepts.
    if (c < 0x80) return is_py_whitespace_ascii(static_cast<unsigned char>(c));
    switch (c) {
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_whitespace(std::string_view text) {
    return trim(text, Space::Python);
}

std::string_view trim_whitespace_start(std::string_view text) {
    return text.substr(skip_whitespace(text, Space::Python));
}

bool is_unicode_white_space(char32_t c) {
    // This is Python's set without U+001C to U+001F.
    return is_py_whitespace(c) && !(c >= 0x1C && c <= 0x1F);
}

size_t unicode_white_space_length_at(std::string_view text, size_t pos) {
    return whitespace_length_at(text, pos, Space::Unicode);
}

std::string_view trim_unicode_white_space(std::string_view text) {
    return trim(text, Space::Unicode);
}

std::vector<std::string_view> split_ws(std::string_view text) {
    std::vector<std::string_view> words;
    size_t word_start = std::string_view::npos;
    size_t pos = 0;
    // Whitespace only ever starts at a character's first byte, so stepping bytewise through the
    // rest of a word is safe.
    while (pos < text.size()) {
        // As in Python's str.split() without arguments, runs of whitespace separate words and
        // never produce empty ones, so "" and "  " give no words.
        const size_t n = whitespace_length_at(text, pos);
        if (n == 0) {
            if (word_start == std::string_view::npos) word_start = pos;
            ++pos;
            continue;
        }
        if (word_start != std::string_view::npos) {
            words.push_back(text.substr(word_start, pos - word_start));
            word_start = std::string_view::npos;
        }
        pos += n;
    }
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t line_start = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t n = line_boundary_length_at(text, pos);
        if (n == 0) {
            ++pos;
            continue;
        }
        // Each boundary ends a line, empty lines included: "a\n\nb" gives "a", "", "b".
        lines.push_back(text.substr(line_start, pos - line_start));
        pos += n;
        line_start = pos;
    }
    // A boundary at the very end adds no empty line after it, so "a\n" gives just "a", and ""
    // gives no lines.
    if (line_start < text.size()) lines.push_back(text.substr(line_start));
    return lines;
}

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
    // An empty entry in `words` is found in any text; an empty list gives false.
    return std::ranges::any_of(
        words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::vector<std::string_view> split_on(std::string_view text, char sep) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // As in Python's str.split(sep), there is always at least one piece: "" gives one empty piece,
    // and "a,,b," gives "a", "", "b", "".
    for (size_t at = text.find(sep); at != std::string_view::npos; at = text.find(sep, start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string to_lower(std::string_view text) {
    if (is_ascii(text)) return ascii_lower(text);
    std::string out;
    out.reserve(text.size());
    // The sink appends ICU's output to `out`, whose length may differ from the input's.
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // "" is the root locale: no Turkish or Lithuanian rules, the final-sigma rule applies.
    icu::CaseMap::utf8ToLower("", 0,
                              icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                              sink, nullptr, status);
    if (U_FAILURE(status))
        internal_fault(std::string("lower-casing failed: ") + u_errorName(status));
    return out;
}

std::string to_upper(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out) {
            // Only a to z change, as ASCII has no other case pairs.
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
        }
        return out;
    }
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToUpper("", 0,
                              icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                              sink, nullptr, status);
    if (U_FAILURE(status))
        internal_fault(std::string("upper-casing failed: ") + u_errorName(status));
    return out;
}

std::string lowercase_with_folds(std::string_view text) {
    // ASCII stays ASCII under lower-casing, and no fold applies to it.
    if (is_ascii(text)) return ascii_lower(text);
    return apply_folds(to_lower(text));
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& b : out) b = ascii_lower(b);
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string_view prefix_chars(std::string_view text, size_t n) {
    size_t count = 0;
    // Counting stops at the first byte of character n + 1, so "héllo" with n = 2 gives "hé", three
    // bytes; text with fewer characters comes back whole.
    for (size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
        if (count == n) return text.substr(0, i);
        ++count;
    }
    return text;
}

std::string_view utf8_prefix(std::string_view text, size_t bytes) {
    if (text.size() <= bytes) return text;
    while (bytes > 0 && is_continuation(static_cast<unsigned char>(text[bytes]))) --bytes;
    return text.substr(0, bytes);
}

std::string pad_right(std::string_view text, size_t width) {
    std::string out(text);
    // Width is in characters, as count_chars counts them, and longer text is not cut.
    const size_t count = count_chars(text);
    if (count < width) out.append(width - count, ' ');
    return out;
}

std::optional<int64_t> py_int(std::string_view text) {
    const std::optional<SignedDigits> t = strip_sign(text);
    if (!t) return std::nullopt;
    // " -1_000 " gives -1000, and digits of any listed script are read, so Arabic-Indic one and
    // two give 12.
    return accumulate(t->rest, t->negative, 10, decimal_value);
}

std::optional<int64_t> parse_int_base(std::string_view text, unsigned base) {
    if (base != 16) internal_fault("parse_int_base supports base 16 only; use is_valid_base8");
    const std::optional<SignedDigits> t = strip_sign(text);
    if (!t) return std::nullopt;
    // The "0x" prefix is optional, so "ff" gives 255 and "-0x_ff" gives -255.
    const std::optional<std::string_view> digits = strip_base_prefix(t->rest, 'x');
    if (!digits) return std::nullopt;
    return accumulate(*digits, t->negative, 16, hex_int_digit_value);
}

bool is_valid_base8(std::string_view text) {
    const std::optional<SignedDigits> t = strip_sign(text);
    if (!t) return false;
    const std::optional<std::string_view> digits = strip_base_prefix(t->rest, 'o');
    if (!digits) return false;
    const std::string_view d = *digits;
    // `d` is never empty here, because strip_sign and strip_base_prefix both refuse empty text;
    // "0o_7" passes because strip_base_prefix already took its "_".
    if (d.front() == '_' || d.back() == '_' || d.find("__") != std::string_view::npos) return false;
    // Unlike int parsing, only ASCII 0 to 7 count; no value is built, so the length has no limit.
    return std::all_of(d.begin(), d.end(),
                       [](char b) { return (b >= '0' && b <= '7') || b == '_'; });
}

std::optional<int> decimal_value(char32_t c) {
    if (c < 0x80) {
        if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
        return std::nullopt;
    }
    // upper_bound finds the first run starting above c, so the run before it is the only one that
    // can hold c. U+0665 lands after 0x0660 with offset 5, while U+0670 has offset 16 and is no
    // digit.
    auto after = std::upper_bound(kDigitRunStarts.begin(), kDigitRunStarts.end(), c);
    if (after == kDigitRunStarts.begin()) return std::nullopt;
    const char32_t offset = c - *(after - 1);
    if (offset < 10) return static_cast<int>(offset);
    return std::nullopt;
}

bool is_digit_char(char32_t c) {
    // Decimal digits of the listed runs plus the superscripts, so "²" is a digit yet has no
    // decimal value.
    return decimal_value(c).has_value() ||
           std::find(kSuperscriptDigits.begin(), kSuperscriptDigits.end(), c) !=
               kSuperscriptDigits.end();
}

bool is_word_char(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    }
    // General category L (any letter) or N (any number), as [\p{L}\p{N}] reads it.
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

int hex_digit_value(char c) {
    // ASCII only; any other byte gives -1.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace tessivo::pystr
