#pragma once
// String operations whose results agree with Python 3's str methods and int(), on UTF-8 text.
// "Character" means one code point; counts and positions are in characters, never bytes.
// Views in results point into the argument.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessivo::pystr {

// --- UTF-8 plumbing shared by every text module ---

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// One decoding step at `pos`: a well-formed character, or the maximal subpart of an ill-formed
// sequence (at least one byte, c = U+FFFD), the rule of CPython's decode('utf-8', 'replace').
struct Utf8Step {
    char32_t c;
    size_t length;
    bool valid;
};
Utf8Step decode_utf8_step(std::string_view bytes, size_t pos);

// Decodes the character at `pos` of valid UTF-8 text and advances `pos` past it. An ill-formed
// sequence reads as U+FFFD and is skipped by its maximal subpart (never past the end).
char32_t next_char(std::string_view text, size_t& pos);
// Surrogates and values above U+10FFFF are written as U+FFFD.
void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view bytes);
bool is_ascii(std::string_view bytes);  // every byte below 0x80
// Characters of UTF-8 text: the bytes that are not continuation bytes.
size_t count_chars(std::string_view text);
// Invalid sequences become U+FFFD (maximal subparts), for text that is only shown.
std::string replace_invalid_utf8(std::string_view bytes);

// --- Python semantics ---

// U+0009-000D, U+001C-001F, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool is_py_whitespace(char32_t c);
// The ASCII part of that set, for byte loops: TAB to CR and U+001C to the blank.
constexpr bool is_py_whitespace_ascii(unsigned char c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
}

std::string_view trim_whitespace(std::string_view text);           // str.strip()
std::string_view trim_whitespace_start(std::string_view text);     // str.lstrip()
std::vector<std::string_view> split_ws(std::string_view text);     // str.split()
std::vector<std::string_view> split_lines(std::string_view text);  // str.splitlines()
// any(word in text for word in words): plain substring search.
bool contains_any(std::string_view text, std::span<const std::string_view> words);
// str.split(sep) for one ASCII separator: empty pieces kept, never an empty list.
std::vector<std::string_view> split_on(std::string_view text, char sep);

// Unicode White_Space: Python's whitespace without U+001C-001F.
bool is_unicode_white_space(char32_t c);
// The bytes of the Unicode white-space character that begins at `pos` of `text`, 0 when none
// does. `text` may be raw bytes: a cut or ill-formed sequence is no white space and takes no byte
// after it, and a white-space character never begins inside another's bytes, so a caller may step
// bytewise through the rest and cut where the text decoded with replacement would be cut.
size_t unicode_white_space_length_at(std::string_view text, size_t pos);
std::string_view trim_unicode_white_space(std::string_view text);

// The Unicode full lower-case mapping, final sigma included.
std::string to_lower(std::string_view text);
// The Unicode full upper-case mapping (str.upper(): "ß" gives "SS").
std::string to_upper(std::string_view text);
// to_lower, then only ß→ss, ſ→s, ς→σ and the ligatures U+FB00-FB06 to their letters.
std::string lowercase_with_folds(std::string_view text);

// ASCII letters only; every other byte unchanged.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
// Equal with ASCII letters compared without regard to case, every other byte exactly.
bool iequals_ascii(std::string_view a, std::string_view b);

std::string_view prefix_chars(std::string_view text, size_t n);
// At most `bytes` bytes of UTF-8 text, never ending inside a character.
std::string_view utf8_prefix(std::string_view text, size_t bytes);
std::string pad_right(std::string_view text, size_t width);

// int(text): 64-bit, BMP decimal digits of any script, "_" between digits.
std::optional<int64_t> py_int(std::string_view text);
// int(text, 16), 64-bit. Only base 16 has a value; base 8 is `is_valid_base8`, and any other
// base is a broken invariant.
std::optional<int64_t> parse_int_base(std::string_view text, unsigned base);
// Whether int(text, 8) succeeds; the value is never computed, so its size is unlimited.
bool is_valid_base8(std::string_view text);

std::optional<int> decimal_value(char32_t c);
bool is_digit_char(char32_t c);
bool is_word_char(char32_t c);  // Python's \w
// 0-15 for an ASCII hexadecimal digit, else -1.
int hex_digit_value(char c);

}  // namespace tessivo::pystr
