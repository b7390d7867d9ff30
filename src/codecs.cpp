/*
 * Turns charset names into codec kinds and decodes bytes in those charsets to UTF-8 text.
 * lookup_codec first matches a normalised name against a fixed alias list, then matches the raw
 * name against the sorted WHATWG labels. decode_bytes dispatches on the kind it gets, and WHATWG
 * encodings go on through decode_whatwg to one byte-level decoder per encoding family. Each of
 * those decoders writes into an Output, which either stops at the first malformed sequence
 * (strict) or appends one U+FFFD and goes on; finish then turns the decoder's success flag into
 * the result. Decoders that back up move their index so that bytes after a malformed sequence are
 * read again on their own.
 */
#include "codecs.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <utility>

#include "error.hpp"
#include "pystr.hpp"
#include "whatwg_tables.hpp"

namespace tessivo::codecs {
namespace {

using pystr::kReplacementUtf8;
// Stripped once, and only at the very start of the data, by the Utf8Sig kind in decode_bytes.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// --- UTF-8 ---

using pystr::is_ascii;
using pystr::Utf8Step;

// Valid input is copied unchanged; otherwise strict mode fails and replacing mode hands the bytes
// to the shared replacer, so this path never uses Output.
std::expected<std::string, CodecError> decode_utf8(std::string_view data, bool strict) {
    if (pystr::is_valid_utf8(data)) return std::string(data);
    if (strict) return std::unexpected(CodecError{});
    return pystr::replace_invalid_utf8(data);
}

// Code points of UTF-8 text; a byte that is not part of a well-formed character reads as
// U+FFFD, so that text of doubtful origin is still walked safely.
template <typename Visit>
void for_each_char(std::string_view text, Visit visit) {
    // Each step advances by the length decode_utf8_step reports, and visit gets that start
    // position and length alongside the code point.
    for (size_t pos = 0; pos < text.size();) {
        const Utf8Step step = pystr::decode_utf8_step(text, pos);
        visit(step.c, pos, step.length);
        pos += step.length;
    }
}

// --- Decoding output ---

class Output {
  public:
    // The reserve assumes one output byte per input byte; characters above U+007F take two to four
    // bytes, so the string may still grow past it.
    Output(bool strict, size_t input_size) : strict_(strict) { text_.reserve(input_size); }

    // Appends the UTF-8 encoding of c; put_byte is the shortcut for a byte already known to be
    // ASCII.
    void put(char32_t c) { pystr::append_utf8(text_, c); }
    void put_byte(uint8_t ascii) { text_.push_back(static_cast<char>(ascii)); }

    // A malformed sequence: false when decoding must stop (strict), else one U+FFFD.
    [[nodiscard]] bool malformed() {
        // In strict mode nothing is appended, and finish then discards the partial text.
        if (strict_) return false;
        text_.append(kReplacementUtf8);
        return true;
    }

    // Moves the text out and leaves a valid but unspecified string behind, so call it once, after
    // decoding has ended.
    std::string take() { return std::move(text_); }

  private:
    bool strict_;
    std::string text_;
};

// Decoders return false only after a strict malformed sequence (or, for the replacement encoding,
// straight from malformed), so false here always means CodecError.
std::expected<std::string, CodecError> finish(bool ok, Output& out) {
    if (!ok) return std::unexpected(CodecError{});
    return out.take();
}

// --- Own single-byte code pages ---

constexpr char32_t kNoChar = 0xFFFFFFFF;

// Starts from the identity mapping, so 0x00–0x7F and 0xA0–0xFF map to the same code point, then
// overwrites 0x80–0x9F from high_controls; a kNoChar entry there makes that byte malformed.
constexpr std::array<char32_t, 256> make_cp1252_table() {
    constexpr std::array<char32_t, 32> high_controls = {
        0x20AC, kNoChar, 0x201A,  0x0192, 0x201E,  0x2026,  0x2020, 0x2021,  0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152,  kNoChar, 0x017D, kNoChar, kNoChar, 0x2018, 0x2019,  0x201C, 0x201D, 0x2022,
        0x2013, 0x2014,  0x02DC,  0x2122, 0x0161,  0x203A,  0x0153, kNoChar, 0x017E, 0x0178};
    std::array<char32_t, 256> table{};
    for (char32_t b = 0; b < 256; ++b) table[b] = b;
    for (size_t b = 0; b < 32; ++b) table[0x80 + b] = high_controls[b];
    return table;
}

// Windows code page 1252 as Python's cp1252 codec has it: 0x81, 0x8D, 0x8F, 0x90 and 0x9D
// have no character.
constexpr std::array<char32_t, 256> CP1252_TABLE = make_cp1252_table();

// Decodes byte by byte; `upper(b)` gives the character of a byte from 0x80 up, or kNoChar.
template <typename Upper>
bool decode_single_byte(std::string_view data, Output& out, Upper upper) {
    // ASCII bytes never reach upper, so the callback only has to cover 0x80–0xFF; a kNoChar result
    // costs one U+FFFD or stops a strict decode.
    for (char raw : data) {
        const auto b = static_cast<uint8_t>(raw);
        if (b < 0x80) {
            out.put_byte(b);
        } else if (const char32_t c = upper(b); c != kNoChar) {
            out.put(c);
        } else if (!out.malformed()) {
            return false;
        }
    }
    return true;
}

// --- WHATWG decoders ---

template <typename T, size_t N>
char32_t index_at(const std::array<T, N>& index, size_t pointer) {
    // An out-of-range pointer reads as 0, which every caller treats as no character, so a pointer
    // past the table's end counts as malformed rather than reading outside the array.
    return pointer < N ? index[pointer] : 0;
}

char32_t big5_index_at(size_t pointer) {
    // Pointers below kIndexBig5Base lie before the table and likewise give 0.
    return pointer >= kIndexBig5Base ? index_at(kIndexBig5, pointer - kIndexBig5Base) : 0;
}

// The gb18030 ranges code point of a four-byte pointer, 0 for none.
char32_t gb18030_ranges_code_point(uint32_t pointer) {
    // Pointers in these bands are rejected before the search, and 7457 is answered directly
    // instead of from the range tables.
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
    if (pointer == 7457) return 0xE7C7;
    // upper_bound finds the first range that starts above the pointer, so the one before it is the
    // last range starting at or below it; the result is that range's code point plus the distance,
    // e.g. a pointer 5 past a range start gives its code point plus 5.
    const auto after =
        std::upper_bound(kGb18030RangePointers.begin(), kGb18030RangePointers.end(), pointer);
    const auto range = static_cast<size_t>(after - kGb18030RangePointers.begin()) - 1;
    return kGb18030RangeCodePoints[range] + (pointer - kGb18030RangePointers[range]);
}

// One or two characters of a byte pair; first == 0 when the pair has none.
struct PairChars {
    char32_t first = 0;
    char32_t second = 0;
};

// Negative so they can share int32_t with real characters, which single returns as non-negative
// values.
constexpr int32_t kOpensPair = -1;
constexpr int32_t kBadByte = -2;

// The decoders of Shift_JIS, EUC-KR and Big5: a byte stands alone (`single` gives its
// character, kOpensPair or kBadByte) or leads a pair (`pair`). When a pair has no character
// and its second byte is ASCII, that byte is read again on its own.
template <typename Single, typename Pair>
bool decode_double_byte(std::string_view data, Output& out, Single single, Pair pair) {
    // Zero means no pending lead; every byte that opens a pair is at least 0x81, so 0 never
    // collides with a real lead.
    uint8_t lead = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        const auto b = static_cast<uint8_t>(data[i]);
        if (lead != 0) {
            // The lead is cleared before the pair is judged, so a rejected pair never leaves a
            // stale lead behind.
            const PairChars chars = pair(std::exchange(lead, 0), b);
            if (chars.first != 0) {
                out.put(chars.first);
                if (chars.second != 0) out.put(chars.second);
                continue;
            }
            // Backing up one makes the loop's ++i revisit the ASCII byte as a single: lead 0x81
            // followed by a newline gives one U+FFFD and then the newline. A non-ASCII second byte
            // is consumed along with the lead.
            if (b < 0x80) --i;
            if (!out.malformed()) return false;
            continue;
        }
        const int32_t c = single(b);
        if (c >= 0) {
            out.put(static_cast<char32_t>(c));
        } else if (c == kOpensPair) {
            lead = b;
        } else if (!out.malformed()) {
            return false;
        }
    }
    // A lead still open at the end of the input is one more malformed sequence.
    return lead == 0 || out.malformed();
}

bool in_range(int b, int low, int high) {
    return b >= low && b <= high;
}

bool decode_shift_jis(std::string_view data, Output& out) {
    auto single = [](uint8_t b) -> int32_t {
        // Bytes 0x00–0x80 map to themselves and 0xA1–0xDF to halfwidth katakana, from 0xA1 at
        // U+FF61 up to 0xDF at U+FF9F.
        if (b <= 0x80) return b;
        if (b >= 0xA1 && b <= 0xDF) return 0xFF61 - 0xA1 + b;
        if (in_range(b, 0x81, 0x9F) || in_range(b, 0xE0, 0xFC)) return kOpensPair;
        return kBadByte;
    };
    auto pair = [](uint8_t lead, uint8_t b) -> PairChars {
        if (!in_range(b, 0x40, 0x7E) && !in_range(b, 0x80, 0xFC)) return {};
        // Trails skip 0x7F, so a trail from 0x80 up subtracts one more, and leads from 0xE0
        // (lead_offset 0xC1) continue the rows after 0x9F. Example: lead 0x88 with trail 0x9F
        // gives (0x88-0x81)*188 + (0x9F-0x41) = 1316 + 94 = 1410.
        const size_t offset = b < 0x7F ? 0x40 : 0x41;
        const size_t lead_offset = lead < 0xA0 ? 0x81 : 0xC1;
        const size_t pointer = (lead - lead_offset) * 188 + b - offset;
        // End-user-defined characters map to the Private Use Area.
        if (pointer >= 8836 && pointer <= 10715) {
            return {static_cast<char32_t>(0xE000 - 8836 + pointer)};
        }
        return {index_at(kIndexJis0208, pointer)};
    };
    return decode_double_byte(data, out, single, pair);
}

bool decode_euc_kr(std::string_view data, Output& out) {
    auto single = [](uint8_t b) -> int32_t {
        if (b < 0x80) return b;
        return in_range(b, 0x81, 0xFE) ? kOpensPair : kBadByte;
    };
    auto pair = [](uint8_t lead, uint8_t b) -> PairChars {
        if (!in_range(b, 0x41, 0xFE)) return {};
        // Rows hold 190 trails counted from 0x41: lead 0xB0 with trail 0xA1 gives 47*190 + 96 =
        // 9026.
        return {index_at(kIndexEucKr, (size_t{lead} - 0x81) * 190 + (size_t{b} - 0x41))};
    };
    return decode_double_byte(data, out, single, pair);
}

bool decode_big5(std::string_view data, Output& out) {
    auto single = [](uint8_t b) -> int32_t {
        if (b < 0x80) return b;
        return in_range(b, 0x81, 0xFE) ? kOpensPair : kBadByte;
    };
    auto pair = [](uint8_t lead, uint8_t b) -> PairChars {
        if (!in_range(b, 0x40, 0x7E) && !in_range(b, 0xA1, 0xFE)) return {};
        // Trails 0x40–0x7E count from 0 and 0xA1–0xFE continue at 63, so each lead covers 157
        // pointers. Example: lead 0x88 with trail 0x62 gives 7*157 + 34 = 1133, one of the
        // combined cases below.
        const size_t offset = b < 0x7F ? 0x40 : 0x62;
        const size_t pointer = (size_t{lead} - 0x81) * 157 + (size_t{b} - offset);
        // Four pointers stand for a letter with a combining mark.
        switch (pointer) {
            case 1133:
                return {0x00CA, 0x0304};
            case 1135:
                return {0x00CA, 0x030C};
            case 1164:
                return {0x00EA, 0x0304};
            case 1166:
                return {0x00EA, 0x030C};
            default:
                return {big5_index_at(pointer)};
        }
    };
    return decode_double_byte(data, out, single, pair);
}

// Also the GBK decoder: the two differ only in encoding.
bool decode_gb18030(std::string_view data, Output& out) {
    // These hold the bytes of a pending sequence; a later one is set only while the earlier ones
    // are, and the checks run from third down so the longest pending sequence is handled first.
    uint8_t first = 0;
    uint8_t second = 0;
    uint8_t third = 0;
    size_t i = 0;
    while (i < data.size()) {
        const auto b = static_cast<uint8_t>(data[i++]);
        if (third != 0) {
            if (!in_range(b, 0x30, 0x39)) {
                i -= 3;  // the second, third and this byte are read again
                first = second = third = 0;
                if (!out.malformed()) return false;
                continue;
            }
            // The digits take 10 values and the middle lead bytes 126, so 81 30 81 30 gives
            // pointer 0, 81 30 81 31 gives 1, and each step of the first byte adds 12600.
            const uint32_t pointer = (uint32_t{first} - 0x81) * (10 * 126 * 10) +
                                     (uint32_t{second} - 0x30) * (10 * 126) +
                                     (uint32_t{third} - 0x81) * 10 + (uint32_t{b} - 0x30);
            first = second = third = 0;
            if (const char32_t c = gb18030_ranges_code_point(pointer); c != 0) {
                out.put(c);
            } else if (!out.malformed()) {
                return false;
            }
            continue;
        }
        if (second != 0) {
            if (in_range(b, 0x81, 0xFE)) {
                third = b;
                continue;
            }
            i -= 2;  // the second and this byte are read again
            first = second = 0;
            if (!out.malformed()) return false;
            continue;
        }
        if (first != 0) {
            if (in_range(b, 0x30, 0x39)) {
                second = b;
                continue;
            }
            // The two-byte form uses rows of 190 trails that skip 0x7F, so lead 0x81 with trail
            // 0x40 gives pointer 0.
            const uint8_t lead = std::exchange(first, 0);
            char32_t c = 0;
            if (in_range(b, 0x40, 0x7E) || in_range(b, 0x80, 0xFE)) {
                const size_t offset = b < 0x7F ? 0x40 : 0x41;
                c = index_at(kIndexGb18030, (size_t{lead} - 0x81) * 190 + (size_t{b} - offset));
            }
            if (c != 0) {
                out.put(c);
                continue;
            }
            // As in decode_double_byte, only an ASCII trail is read again as its own character.
            if (b < 0x80) --i;
            if (!out.malformed()) return false;
            continue;
        }
        if (b < 0x80) {
            out.put_byte(b);
        } else if (b == 0x80) {
            out.put(0x20AC);
        } else if (b != 0xFF) {
            first = b;
        } else if (!out.malformed()) {
            return false;
        }
    }
    // A sequence cut off by the end of the input, at whatever length, gives one malformed report.
    return (first == 0 && second == 0 && third == 0) || out.malformed();
}

bool decode_euc_jp(std::string_view data, Output& out) {
    uint8_t lead = 0;
    // Set by the 0x8F prefix so that the next pair is looked up in JIS X 0212; it is cleared once
    // that pair has been judged.
    bool jis0212 = false;
    for (size_t i = 0; i < data.size(); ++i) {
        const auto b = static_cast<uint8_t>(data[i]);
        // After the 0x8E prefix comes one halfwidth katakana, with 0xA1 at U+FF61.
        if (lead == 0x8E && in_range(b, 0xA1, 0xDF)) {
            lead = 0;
            out.put(0xFF61 - 0xA1 + b);
            continue;
        }
        // After the 0x8F prefix the next byte becomes the lead of a JIS X 0212 pair.
        if (lead == 0x8F && in_range(b, 0xA1, 0xFE)) {
            jis0212 = true;
            lead = b;
            continue;
        }
        if (lead != 0) {
            const uint8_t first = std::exchange(lead, 0);
            char32_t c = 0;
            if (in_range(first, 0xA1, 0xFE) && in_range(b, 0xA1, 0xFE)) {
                // Both bytes must be in 0xA1–0xFE, so a 0x8E or 0x8F prefix followed by a bad byte
                // fails here. Example: A4 A2 gives pointer 3*94 + 1 = 283.
                const size_t pointer = (size_t{first} - 0xA1) * 94 + (size_t{b} - 0xA1);
                c = jis0212 ? index_at(kIndexJis0212, pointer) : index_at(kIndexJis0208, pointer);
            }
            jis0212 = false;
            if (c != 0) {
                out.put(c);
                continue;
            }
            if (b < 0x80) --i;
            if (!out.malformed()) return false;
            continue;
        }
        if (b < 0x80) {
            out.put_byte(b);
        } else if (b == 0x8E || b == 0x8F || in_range(b, 0xA1, 0xFE)) {
            lead = b;
        } else if (!out.malformed()) {
            return false;
        }
    }
    return lead == 0 || out.malformed();
}

bool decode_iso_2022_jp(std::string_view data, Output& out) {
    // Ascii, Roman, Katakana and LeadByte are the states an escape can select; TrailByte waits for
    // the second byte of a JIS X 0208 pair, and EscapeStart and Escape read the escape sequence
    // itself.
    enum class State : uint8_t { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
    constexpr int kEnd = -1;  // the end of the input, which can be read any number of times
    constexpr int kEsc = 0x1B;
    State state = State::Ascii;
    // The state to go back to when an escape sequence turns out not to be one.
    State output_state = State::Ascii;
    uint8_t lead = 0;
    // True right after a recognised escape and cleared by any byte read in an output state, so
    // that two escapes in a row can be caught.
    bool output_flag = false;
    size_t i = 0;
    for (;;) {
        // kEnd leaves i where it is, so a state that must look at the end again just reads kEnd
        // again.
        const int b = i < data.size() ? static_cast<uint8_t>(data[i++]) : kEnd;
        switch (state) {
            case State::Ascii:
            case State::Roman:
            case State::Katakana:
            case State::LeadByte: {
                if (b == kEsc) {
                    state = State::EscapeStart;
                    continue;
                }
                // The end of the input in an output state ends decoding without error.
                if (b == kEnd) return true;
                output_flag = false;
                bool good = true;
                if (state == State::Ascii) {
                    // SO and SI are errors even in ASCII mode.
                    good = b < 0x80 && b != 0x0E && b != 0x0F;
                    if (good) out.put_byte(static_cast<uint8_t>(b));
                } else if (state == State::Roman) {
                    good = b < 0x80 && b != 0x0E && b != 0x0F;
                    if (good) {
                        // Roman mode maps 0x5C to U+00A5 and 0x7E to U+203E; every other byte is
                        // read as ASCII.
                        out.put(b == 0x5C   ? char32_t{0xA5}
                                : b == 0x7E ? char32_t{0x203E}
                                            : static_cast<char32_t>(b));
                    }
                } else if (state == State::Katakana) {
                    good = in_range(b, 0x21, 0x5F);
                    // Byte 0x21 gives U+FF61.
                    if (good) out.put(char32_t{0xFF61 - 0x21} + static_cast<char32_t>(b));
                } else {
                    good = in_range(b, 0x21, 0x7E);
                    if (good) {
                        lead = static_cast<uint8_t>(b);
                        state = State::TrailByte;
                    }
                }
                if (!good && !out.malformed()) return false;
                continue;
            }
            case State::TrailByte: {
                // An ESC inside a pair drops the lead with one malformed report and starts reading
                // the escape.
                if (b == kEsc) {
                    state = State::EscapeStart;
                    if (!out.malformed()) return false;
                    continue;
                }
                // The state returns to LeadByte whatever the trail is, so a bad trail costs one
                // report. At the end of the input, kEnd fails the range check, gives that report,
                // and the next pass returns from LeadByte.
                state = State::LeadByte;
                char32_t c = 0;
                if (in_range(b, 0x21, 0x7E)) {
                    c = index_at(kIndexJis0208,
                                 (size_t{lead} - 0x21) * 94 + (static_cast<size_t>(b) - 0x21));
                }
                if (c != 0) {
                    out.put(c);
                } else if (!out.malformed()) {
                    return false;
                }
                continue;
            }
            case State::EscapeStart:
                // ESC $ and ESC ( are the only openings; lead keeps which one it was for the
                // Escape state.
                if (b == 0x24 || b == 0x28) {
                    lead = static_cast<uint8_t>(b);
                    state = State::Escape;
                    continue;
                }
                // Any other byte is given back and read again in the state that was active before
                // the ESC.
                if (b != kEnd) --i;
                output_flag = false;
                state = output_state;
                if (!out.malformed()) return false;
                continue;
            case State::Escape: {
                const uint8_t first = std::exchange(lead, 0);
                std::optional<State> next;
                if (first == 0x28 && b == 0x42) next = State::Ascii;
                if (first == 0x28 && b == 0x4A) next = State::Roman;
                if (first == 0x28 && b == 0x49) next = State::Katakana;
                if (first == 0x24 && (b == 0x40 || b == 0x42)) next = State::LeadByte;
                if (next) {
                    state = output_state = *next;
                    // Two escape sequences in a row, with nothing between, are an error.
                    if (std::exchange(output_flag, true) && !out.malformed()) return false;
                    continue;
                }
                i -= b == kEnd ? 1 : 2;  // the byte after ESC (and this one) are read again
                output_flag = false;
                state = output_state;
                if (!out.malformed()) return false;
                continue;
            }
        }
    }
}

bool decode_utf16(std::string_view data, bool big_endian, Output& out) {
    // lead_byte holds the first byte of an incomplete code unit, and lead_surrogate a high
    // surrogate waiting for its partner, with 0 meaning none since no high surrogate is 0.
    std::optional<uint8_t> lead_byte;
    char32_t lead_surrogate = 0;
    size_t i = 0;
    while (i < data.size()) {
        const auto b = static_cast<uint8_t>(data[i++]);
        if (!lead_byte) {
            lead_byte = b;
            continue;
        }
        // The byte order decides which of the two bytes is the high one.
        const uint8_t high_byte = big_endian ? *lead_byte : b;
        const uint8_t low_byte = big_endian ? b : *lead_byte;
        const char32_t unit = char32_t{high_byte} << 8 | low_byte;
        lead_byte.reset();
        if (lead_surrogate != 0) {
            const char32_t high = std::exchange(lead_surrogate, 0);
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                out.put(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            i -= 2;  // this unit is read again on its own
            if (!out.malformed()) return false;
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead_surrogate = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            // A low surrogate with no high surrogate before it is malformed on its own.
            if (!out.malformed()) return false;
        } else {
            out.put(unit);
        }
    }
    // An odd trailing byte or an unpaired high surrogate at the end gives one malformed report.
    return (!lead_byte && lead_surrogate == 0) || out.malformed();
}

// Whether the encoding reads every all-ASCII input as that same text.
bool copies_ascii(WhatwgId id, std::string_view data) {
    // UTF-16 pairs bytes into units and the replacement encoding rejects all input, so neither may
    // take the ASCII shortcut.
    switch (id) {
        case WhatwgId::Utf16Be:
        case WhatwgId::Utf16Le:
        case WhatwgId::Replacement:
            return false;
        case WhatwgId::Iso2022Jp:
            // Without ESC, SO and SI it never leaves its ASCII state.
            return data.find_first_of("\x0E\x0F\x1B") == std::string_view::npos;
        default:
            return true;
    }
}

const WhatwgEncodingInfo& encoding_info(WhatwgEncoding encoding) {
    // Any code can build a WhatwgEncoding, so an index past the table goes to internal_fault
    // instead of being used to index it.
    if (encoding.index >= kWhatwgEncodings.size()) {
        internal_fault(fmt::format("WHATWG encoding index {} out of range", encoding.index));
    }
    return kWhatwgEncodings[encoding.index];
}

std::expected<std::string, CodecError> decode_whatwg(std::string_view data, WhatwgEncoding encoding,
                                                     bool strict) {
    const WhatwgEncodingInfo& info = encoding_info(encoding);
    // The id is the table index itself, so WhatwgId values must follow the order of
    // kWhatwgEncodings.
    const auto id = static_cast<WhatwgId>(encoding.index);
    if (id == WhatwgId::Utf8) return decode_utf8(data, strict);
    // Pure ASCII input is returned as it is for encodings that map ASCII to itself, and Output is
    // never built.
    if (is_ascii(data) && copies_ascii(id, data)) return std::string(data);
    Output out(strict, data.size());
    if (info.single_byte) {
        // Single-byte encodings store only the 128 upper characters, with 0 for a byte that has no
        // character.
        const auto& upper = kWhatwgSingleByte[*info.single_byte];
        return finish(decode_single_byte(data, out,
                                         [&upper](uint8_t b) -> char32_t {
                                             const char32_t c = upper[b - 0x80];
                                             return c != 0 ? c : kNoChar;
                                         }),
                      out);
    }
    switch (id) {
        case WhatwgId::Gbk:
        case WhatwgId::Gb18030:
            return finish(decode_gb18030(data, out), out);
        case WhatwgId::Big5:
            return finish(decode_big5(data, out), out);
        case WhatwgId::EucJp:
            return finish(decode_euc_jp(data, out), out);
        case WhatwgId::Iso2022Jp:
            return finish(decode_iso_2022_jp(data, out), out);
        case WhatwgId::ShiftJis:
            return finish(decode_shift_jis(data, out), out);
        case WhatwgId::EucKr:
            return finish(decode_euc_kr(data, out), out);
        case WhatwgId::Utf16Be:
            return finish(decode_utf16(data, true, out), out);
        case WhatwgId::Utf16Le:
            return finish(decode_utf16(data, false, out), out);
        case WhatwgId::XUserDefined:
            // x-user-defined maps 0x80–0xFF onto U+F780–U+F7FF.
            return finish(decode_single_byte(
                              data, out, [](uint8_t b) -> char32_t { return 0xF780 + b - 0x80; }),
                          out);
        case WhatwgId::Replacement:
            // Any input at all is one error (empty input never gets here).
            return finish(out.malformed(), out);
        default:
            internal_fault(fmt::format("no decoder for {}", info.name));
    }
}

// --- Names ---

struct OwnAlias {
    std::string_view name;
    CodecKind kind;
};

// Own kinds carry a default encoding, which only Kind::Whatwg reads.
constexpr CodecKind own(CodecKind::Kind kind) {
    return CodecKind{kind, {}};
}
constexpr CodecKind whatwg(WhatwgId id) {
    // Stores the id as the table index, the inverse of the cast in decode_whatwg.
    return CodecKind{CodecKind::Kind::Whatwg, WhatwgEncoding{static_cast<uint8_t>(id)}};
}

// Python's aliases of its ascii, latin_1, cp1252, utf_8 and utf_8_sig codecs (and the codec
// names themselves), plus the two aliases of its CJK codecs that mail uses where the WHATWG
// labels have no entry.
constexpr std::array<OwnAlias, 39> kOwnAliases{{
    {"646", own(CodecKind::Kind::Ascii)},
    {"ansi_x3.4_1968", own(CodecKind::Kind::Ascii)},
    {"ansi_x3_4_1968", own(CodecKind::Kind::Ascii)},
    {"ansi_x3.4_1986", own(CodecKind::Kind::Ascii)},
    {"ascii", own(CodecKind::Kind::Ascii)},
    {"cp367", own(CodecKind::Kind::Ascii)},
    {"csascii", own(CodecKind::Kind::Ascii)},
    {"ibm367", own(CodecKind::Kind::Ascii)},
    {"iso646_us", own(CodecKind::Kind::Ascii)},
    {"iso_646.irv_1991", own(CodecKind::Kind::Ascii)},
    {"iso_ir_6", own(CodecKind::Kind::Ascii)},
    {"us", own(CodecKind::Kind::Ascii)},
    {"us_ascii", own(CodecKind::Kind::Ascii)},
    {"8859", own(CodecKind::Kind::Latin1)},
    {"cp819", own(CodecKind::Kind::Latin1)},
    {"csisolatin1", own(CodecKind::Kind::Latin1)},
    {"ibm819", own(CodecKind::Kind::Latin1)},
    {"iso8859", own(CodecKind::Kind::Latin1)},
    {"iso8859_1", own(CodecKind::Kind::Latin1)},
    {"iso_8859_1", own(CodecKind::Kind::Latin1)},
    {"iso_8859_1_1987", own(CodecKind::Kind::Latin1)},
    {"iso_ir_100", own(CodecKind::Kind::Latin1)},
    {"l1", own(CodecKind::Kind::Latin1)},
    {"latin", own(CodecKind::Kind::Latin1)},
    {"latin1", own(CodecKind::Kind::Latin1)},
    {"latin_1", own(CodecKind::Kind::Latin1)},
    {"1252", own(CodecKind::Kind::Cp1252)},
    {"cp1252", own(CodecKind::Kind::Cp1252)},
    {"windows_1252", own(CodecKind::Kind::Cp1252)},
    {"cp65001", own(CodecKind::Kind::Utf8)},
    {"u8", own(CodecKind::Kind::Utf8)},
    {"utf", own(CodecKind::Kind::Utf8)},
    {"utf8", own(CodecKind::Kind::Utf8)},
    {"utf8_ucs2", own(CodecKind::Kind::Utf8)},
    {"utf8_ucs4", own(CodecKind::Kind::Utf8)},
    {"utf_8", own(CodecKind::Kind::Utf8)},
    {"utf_8_sig", own(CodecKind::Kind::Utf8Sig)},
    {"big5_tw", whatwg(WhatwgId::Big5)},
    {"eucgb2312_cn", whatwg(WhatwgId::Gbk)},
}};

bool is_ascii_alnum(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Uses ICU: alphabetic characters and the three numeric general categories count as letters or
// digits.
bool is_unicode_alnum(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
           type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Python's encoding-name normalisation: runs of other characters become one "_" between kept
// ones; kept characters above U+007F only separate.
std::string normalize_codec_name(std::string_view name) {
    std::string out;
    bool separator = false;
    for_each_char(name, [&](char32_t c, size_t, size_t) {
        // Below U+0080 only ASCII letters, digits and '.' are kept; above it, ICU decides.
        const bool kept = c < 0x80 ? is_ascii_alnum(c) || c == '.' : is_unicode_alnum(c);
        if (!kept) {
            separator = true;
            return;
        }
        // A separator becomes '_' only before a kept character and only once something has been
        // written, so leading and trailing separators vanish: " ISO-8859-1 " gives "iso_8859_1".
        if (separator && !out.empty()) out.push_back('_');
        separator = false;
        if (c < 0x80) out.push_back(pystr::ascii_lower(static_cast<char>(c)));
    });
    return out;
}

std::optional<CodecKind> lookup_whatwg_label(std::string_view name) {
    // Unicode White_Space, not Python's set: U+001C-001F stay.
    const std::string_view trimmed = pystr::trim_unicode_white_space(name);
    constexpr size_t kLongestLabel = 32;  // every label is shorter
    // Over-long names are rejected before the lowercase copy is made.
    if (trimmed.empty() || trimmed.size() > kLongestLabel) return std::nullopt;
    const std::string label = pystr::ascii_lower(trimmed);
    // The binary search needs kWhatwgLabels sorted by label bytes, and the lowercased label must
    // then match an entry exactly.
    const auto found =
        std::ranges::lower_bound(kWhatwgLabels, std::string_view(label), {}, &WhatwgLabel::label);
    if (found == kWhatwgLabels.end() || found->label != label) return std::nullopt;
    // Labels of the replacement encoding resolve to nothing, which keeps the replacement encoding
    // out of CodecKind.
    if (found->encoding == WhatwgId::Replacement) return std::nullopt;
    return whatwg(found->encoding);
}

}  // namespace

std::string_view WhatwgEncoding::name() const {
    return encoding_info(*this).name;
}

std::optional<CodecKind> lookup_codec(std::string_view name) {
    if (name.empty()) return std::nullopt;
    const std::string normal = normalize_codec_name(name);
    if (normal.empty()) return std::nullopt;
    // Own aliases are compared on the normalised name; if none matches, the WHATWG lookup gets the
    // name as given and does its own trimming and lowercasing. "UTF-8" normalises to the own alias
    // "utf_8", while "Shift_JIS" gives "shift_jis", which is no own alias, so the label lookup
    // decides it.
    for (const OwnAlias& alias : kOwnAliases) {
        if (alias.name == normal) return alias.kind;
    }
    return lookup_whatwg_label(name);
}

std::expected<std::string, CodecError> decode_bytes(std::string_view data, CodecKind kind,
                                                    bool strict) {
    // Empty input decodes to empty text for every kind, before any decoder, the replacement
    // encoding included, sees it.
    if (data.empty()) return std::string();
    switch (kind.kind) {
        case CodecKind::Kind::Ascii:
            if (is_ascii(data)) return std::string(data);
            if (strict) return std::unexpected(CodecError{});
            // Each byte from 0x80 up becomes one U+FFFD.
            return decode_ascii_replace(data);
        case CodecKind::Kind::Latin1:
            return decode_latin1(data);
        case CodecKind::Kind::Cp1252: {
            // ASCII input skips the table; otherwise bytes without a character, such as 0x81, are
            // malformed.
            if (is_ascii(data)) return std::string(data);
            Output out(strict, data.size());
            const bool ok =
                decode_single_byte(data, out, [](uint8_t b) { return CP1252_TABLE[b]; });
            return finish(ok, out);
        }
        case CodecKind::Kind::Utf8:
            return decode_utf8(data, strict);
        case CodecKind::Kind::Utf8Sig:
            // Only one leading BOM is removed; a second one stays in the text as U+FEFF.
            if (data.starts_with(kUtf8Bom)) data.remove_prefix(kUtf8Bom.size());
            return decode_utf8(data, strict);
        case CodecKind::Kind::Whatwg:
            return decode_whatwg(data, kind.encoding, strict);
    }
    // Reached only when kind.kind holds a value outside the enum.
    internal_fault("unknown codec kind");
}

std::string decode_latin1(std::string_view data) {
    if (is_ascii(data)) return std::string(data);
    std::string out;
    // Every non-ASCII byte becomes two UTF-8 bytes, so twice the input size always suffices.
    out.reserve(data.size() * 2);
    // Each byte is taken as its own code point, U+0000 to U+00FF.
    for (char raw : data) pystr::append_utf8(out, static_cast<uint8_t>(raw));
    return out;
}

std::string decode_ascii_replace(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (char raw : data) {
        if (static_cast<uint8_t>(raw) < 0x80) {
            out.push_back(raw);
        } else {
            // Each high byte becomes one U+FFFD, three bytes of UTF-8.
            out.append(kReplacementUtf8);
        }
    }
    return out;
}

std::string latin1_encode_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_char(text, [&out](char32_t c, size_t, size_t) {
        if (c <= 0xFF) {
            out.push_back(static_cast<char>(c));
        } else if (c <= 0xFFFF) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(c));
        } else {
            fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<uint32_t>(c));
        }
    });
    return out;
}

}  // namespace tessivo::codecs
