#pragma once
// The two sources of a font's ToUnicode map: the body of a ToUnicode CMap (only its bfchar and
// bfrange blocks, read line by line and forgivingly) and the encoding vector in the clear-text
// part of an embedded Type 1 program.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cv/pdf/font.hpp"
#include "cv/pdf/pdf_error.hpp"

namespace tessivo::cv::pdf {

__extension__ using Int128 = __int128;

inline constexpr size_t kMaxToUnicodeEntries = 100'000;
inline constexpr size_t kMaxSourceCodeChars = 16;
inline constexpr size_t kMaxDestinationChars = 1024;
inline constexpr size_t kMaxRangeDestinationBytes = 16;

// The source codes entered into a ToUnicode map, one per insertion, repeats included. Only what
// the font reader asks of them is kept: how many there are, which codes below 256 occur (in
// the order first met) and whether any is negative.
class CodeList {
  public:
    void add(Int128 code);
    size_t size() const { return count_; }
    std::span<const uint8_t> low_codes() const { return {low_.data(), low_count_}; }
    bool has_negative() const { return negative_; }

  private:
    size_t count_ = 0;
    std::array<uint8_t, 256> low_{};
    std::array<bool, 256> seen_{};
    size_t low_count_ = 0;
    bool negative_ = false;
};

struct ToUnicodeState {
    ToUnicodeMap to_unicode;
    CodeList code_list;
    std::optional<size_t> code_length;  // bytes per source code, once a line has set it
};

// The body that stands in for a /ToUnicode entry that is not a stream: codes 0 and 1 as
// themselves.
inline constexpr std::string_view kIdentityCMapBody =
    "beginbfrange\n<0000> <0001> <0000>\nendbfrange";

// The body normalised for the line reader: block markers and dictionary brackets on lines of
// their own, hex strings unwrapped (an empty one written "."), array brackets spaced.
std::string prepare_cmap_text(std::string_view body);
// Reads the bfchar and bfrange lines of prepared text into the state.
PdfResult<void> read_tounicode_cmap(std::string_view text, ToUnicodeState& state);
// Reads the "dup code /name put" lines of a Type 1 program's clear-text /Encoding.
PdfResult<void> type1_builtin_encoding(std::string_view program, ToUnicodeState& state);

// int(token, 16) as Python reads it (sign, "0x" prefix, single underscores between digits),
// without blanks; nullopt for anything else or a value beyond 128 bits.
std::optional<Int128> parse_hex_int(std::string_view token);
// int(token) in base 10 with ASCII digits, the same way.
std::optional<Int128> parse_decimal_int(std::string_view token);

}  // namespace tessivo::cv::pdf
