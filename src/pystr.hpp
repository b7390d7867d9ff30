#pragma once
// String operations whose results agree with Python 3's str methods and int(), on UTF-8 text.
// "Character" means one code point; counts and positions are in characters, never bytes.
// Views in results point into the argument.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivo::pystr {

// --- UTF-8 plumbing shared by every text module ---

// Decodes the character at `pos` of valid UTF-8 text and advances `pos` past it. An ill-formed
// sequence reads as U+FFFD and is skipped by its maximal subpart (never past the end).
char32_t next_char(std::string_view text, size_t& pos);
// Surrogates and values above U+10FFFF are written as U+FFFD.
void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD (maximal subparts), for text that is only shown.
std::string replace_invalid_utf8(std::string_view bytes);

// --- Python semantics ---

// U+0009-000D, U+001C-001F, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool is_py_whitespace(char32_t c);

std::string_view trim_whitespace(std::string_view text);           // str.strip()
std::vector<std::string_view> split_ws(std::string_view text);     // str.split()
std::vector<std::string_view> split_lines(std::string_view text);  // str.splitlines()

// The Unicode full lower-case mapping, final sigma included.
std::string to_lower(std::string_view text);
// to_lower, then only ß→ss, ſ→s, ς→σ and the ligatures U+FB00-FB06 to their letters.
std::string lowercase_with_folds(std::string_view text);

std::string_view prefix_chars(std::string_view text, size_t n);
std::string pad_right(std::string_view text, size_t width);

// int(text): 64-bit, BMP decimal digits of any script, "_" between digits.
std::optional<int64_t> py_int(std::string_view text);
// int(text, 16), 64-bit.
std::optional<int64_t> parse_int_base(std::string_view text, unsigned base);
// Whether int(text, 8) succeeds; the value is never computed, so its size is unlimited.
bool is_valid_base8(std::string_view text);

std::optional<int> decimal_value(char32_t c);
bool is_digit_char(char32_t c);
bool is_word_char(char32_t c);  // Python's \w

}  // namespace tessivo::pystr
