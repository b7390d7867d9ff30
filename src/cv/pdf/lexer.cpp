/*
 * Reads the operands of a content stream one object at a time and finds where the data of an
 * inline image ends. read_object dispatches on the first byte to readers for numbers, literal and
 * hex strings, names, keywords, arrays and dictionaries. Containers recurse through it with a
 * depth that stops at kMaxNesting, and one ItemCount covers a whole top-level read. Every reader
 * advances the shared ByteCursor, and each error carries a kind (read, limit, other) that
 * read_dictionary uses to choose between skipping a key, ending early and failing. The
 * find_image_end_* functions scan the image data in a way chosen by its filter, then check for the
 * closing EI.
 */
#include "cv/pdf/lexer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "pystr.hpp"

namespace tessivo::cv::pdf {
namespace {

// Byte classes, one bit each.
enum : uint8_t {
    // The classes overlap: NUL is a blank and a word end but neither an array blank nor a
    // delimiter, while VT is an array blank, a word end and a delimiter but not a blank.
    kBlank = 1,        // NUL TAB LF FF CR SPACE
    kArrayBlank = 2,   // TAB LF VT FF CR SPACE
    kWordEnd = 4,      // NUL TAB LF VT FF CR SPACE
    kDelimiter = 8,    // TAB LF VT FF CR SPACE % ( ) / < > [ ] { }
    kNumberByte = 16,  // + , - . 0-9
};

constexpr std::array<uint8_t, 256> make_classes() {
    std::array<uint8_t, 256> t{};
    const auto mark = [&t](std::string_view bytes, uint8_t cls) {
        for (char c : bytes) t[static_cast<unsigned char>(c)] |= cls;
    };
    // The lengths are given because a view built from a literal starting with NUL would otherwise
    // be empty.
    mark(std::string_view("\0\t\n\f\r ", 6), kBlank);
    mark("\t\n\v\f\r ", static_cast<uint8_t>(kArrayBlank | kDelimiter));
    mark(std::string_view("\0\t\n\v\f\r ", 7), kWordEnd);
    mark("%()/<>[]{}", kDelimiter);
    mark("+,-.0123456789", kNumberByte);
    return t;
}
// Built at compile time, one bit set per class a byte belongs to.
constexpr std::array<uint8_t, 256> kClasses = make_classes();

bool has_class(char c, uint8_t cls) {
    return (kClasses[static_cast<unsigned char>(c)] & cls) != 0;
}
bool is_blank(char c) {
    return has_class(c, kBlank);
}
bool is_delimiter(char c) {
    return has_class(c, kDelimiter);
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_octal(char c) {
    return c >= '0' && c <= '7';
}
bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr std::string_view kStreamEnded = "Stream has ended unexpectedly";
constexpr std::string_view kFileEnded = "File ended unexpectedly.";
constexpr std::string_view kTokenTooLong = "token too long";
constexpr std::string_view kUnexpectedEnd = "Unexpected end of stream.";
constexpr std::string_view kEiNotFound = "EI stream not found.";

// Uses kBlank, so NUL is skipped and VT is not.
void skip_blanks(ByteCursor& cursor) {
    while (!cursor.at_end() && is_blank(cursor.data[cursor.pos])) ++cursor.pos;
}

// The run of bytes up to the first byte for which `stop` holds, read in growing steps of 16, 32,
// ... up to 8,192 bytes. The run may not reach `cap` bytes by the end of any step after the
// first, so an unbroken run is refused after looking at no more than about twice the cap.
template <typename Stop>
PdfResult<std::string_view> read_run(ByteCursor& cursor, size_t cap, Stop stop) {
    // The min keeps a cursor already past the end from making substr throw.
    const std::string_view rest = cursor.data.substr(std::min(cursor.pos, cursor.data.size()));
    size_t taken = 0;
    size_t step = 16;
    bool first = true;
    while (true) {
        const size_t n = std::min(step, rest.size() - taken);
        if (n == 0) break;  // the data ended without a stop byte; the cap was never reached
        const size_t from = taken;
        taken += n;
        // The first step is never refused, so a short token is read even under a small cap. With
        // cap 100, steps of 16 and 32 cover 48 bytes, and the next step would end at 112, so the
        // read fails there before those bytes are scanned.
        if (!first && taken >= cap) return std::unexpected(limit_error(kTokenTooLong));
        for (size_t i = from; i < taken; ++i) {
            if (stop(rest[i])) {
                // The cursor is left on the stop byte, which is not consumed.
                cursor.pos += i;
                return rest.substr(0, i);
            }
        }
        first = false;
        step = std::min<size_t>(step * 2, kScanWindow);
    }
    // The data ended without a stop byte: the whole rest is the run and the cursor goes to the
    // end.
    cursor.pos += rest.size();
    return rest;
}

// --- Numbers ---

bool is_decimal_run(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// float() of a token made of number bytes: optional sign, digits with one point, at least one
// digit. Anything else is no number.
std::optional<double> parse_real_token(std::string_view token) {
    // The sign is taken off here and applied at the end, since from_chars rejects a leading '+'.
    bool negative = false;
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
        negative = token[0] == '-';
        token.remove_prefix(1);
    }
    const size_t point = token.find('.');
    // Without a point there is no real; integers take the other path of number_from_token.
    if (point == std::string_view::npos) return std::nullopt;
    const std::string_view whole = token.substr(0, point);
    const std::string_view fraction = token.substr(point + 1);
    // "." alone has neither part and is refused, while "5." and ".5" are accepted.
    if (whole.empty() && fraction.empty()) return std::nullopt;
    // A second sign or a second point fails here: "1.2.3" leaves the fraction "2.3", and "+-1.0"
    // leaves the whole part "-1".
    if ((!whole.empty() && !is_decimal_run(whole)) ||
        (!fraction.empty() && !is_decimal_run(fraction))) {
        return std::nullopt;
    }
    double value = 0.0;
    const auto [end, ec] =
        std::from_chars(token.data(), token.data() + token.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return negative ? -value : value;
}

ContentObject number_from_token(std::string_view token) {
    // A malformed real counts as 0.0, e.g. "1.2.3" or "-.".
    if (token.find('.') != std::string_view::npos) {
        return ContentObject{parse_real_token(token).value_or(0.0)};
    }
    std::string_view digits = token;
    // One '+' is dropped, so "+-5" reads as -5 because digits is then "-5".
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    const std::string_view unsigned_part =
        !digits.empty() && digits[0] == '-' ? digits.substr(1) : digits;
    // Any other run of number bytes, such as "1-2", "," or "--3", reads as the integer 0.
    if (!is_decimal_run(unsigned_part)) return ContentObject{int64_t{0}};
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && end == digits.data() + digits.size()) return ContentObject{value};
    // Outside the 64-bit range: the nearest float.
    double real = 0.0;
    // Only the digits are parsed and the sign applied afterwards; "-99999999999999999999" gives
    // about -1e20. digits cannot be empty here because unsigned_part passed is_decimal_run.
    std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), real);
    return ContentObject{digits[0] == '-' ? -real : real};
}

// Two integers and "R" followed by a byte that is not a letter, all within 20 bytes.
bool starts_indirect_reference(std::string_view data, size_t pos) {
    // substr clamps, so near the end of the data the window is shorter, and a reference with no
    // byte after its R is not recognised.
    const std::string_view w = data.substr(pos, 20);
    size_t i = 0;
    const auto run = [&](auto pred) {
        const size_t start = i;
        while (i < w.size() && pred(w[i])) ++i;
        return i > start;
    };
    // Here VT counts as white space, unlike kBlank.
    const auto space = [](char c) { return (c >= '\t' && c <= '\r') || c == ' '; };
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    if (!run(is_digit) || !run(space) || !run(is_digit) || !run(space)) return false;
    if (i >= w.size() || w[i] != 'R') return false;
    // The letter test keeps operators apart: at "0 1 RG" the G after the R means no reference.
    return i + 1 < w.size() && !is_ascii_letter(w[i + 1]);
}

// --- Strings and names ---

PdfResult<ContentObject> read_literal_string(ByteCursor& cursor) {
    const std::string_view data = cursor.data;
    size_t pos = cursor.pos + 1;  // past "("
    std::string out;
    // depth counts unescaped parentheses, and balanced inner pairs stay in the text: "(a(b)c)"
    // gives a(b)c.
    int depth = 1;
    while (true) {
        if (pos >= data.size()) {
            // An unterminated string leaves the cursor at the end of the data.
            cursor.pos = pos;
            return std::unexpected(read_error(kStreamEnded));
        }
        const char c = data[pos++];
        if (c == '(') {
            ++depth;
            out += c;
        } else if (c == ')') {
            if (--depth == 0) break;
            out += c;
        } else if (c != '\\') {
            out += c;
        } else {
            if (pos >= data.size()) continue;  // a final backslash: the string is unterminated
            const char e = data[pos++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                // These escaped punctuation bytes stand for themselves.
                case ' ':
                case '#':
                case '$':
                case '%':
                case '&':
                case '(':
                case ')':
                case '/':
                case '<':
                case '>':
                case '[':
                case '\\':
                case ']':
                case '_':
                    out += e;
                    break;
                // A backslash before a line end joins the lines: both vanish, and one more CR or
                // LF is swallowed, so CR LF counts as one line end.
                case '\n':
                case '\r':
                    if (pos < data.size() && (data[pos] == '\n' || data[pos] == '\r')) ++pos;
                    break;
                default:
                    // An unknown escape keeps the backslash and the byte, so "\q" stays \q.
                    if (!is_octal(e)) {
                        out += '\\';
                        out += e;
                        break;
                    }
                    {
                        const size_t first = pos - 1;
                        unsigned value = 0;
                        size_t count = 0;
                        size_t q = first;
                        // Up to three octal digits, starting with the one just read: "\101" gives
                        // 65 ('A'), and "\53x" gives 43 and leaves the x.
                        while (count < 3 && q < data.size() && is_octal(data[q])) {
                            value = value * 8 + static_cast<unsigned>(data[q] - '0');
                            ++q;
                            ++count;
                        }
                        if (value <= 255) {
                            out += static_cast<char>(value);
                            pos = q;
                        } else {
                            out += '\\';  // the digits are read again as plain bytes
                            pos = first;
                        }
                    }
                    break;
            }
        }
    }
    cursor.pos = pos;
    return ContentObject{ContentString{std::move(out)}};
}

PdfResult<ContentObject> read_hex_string(ByteCursor& cursor) {
    ++cursor.pos;  // past "<"
    std::string out;
    int pending = -1;
    while (true) {
        // Blanks between digits are ignored; VT is no blank, so it fails as an invalid character.
        skip_blanks(cursor);
        if (cursor.at_end()) return std::unexpected(read_error(kStreamEnded));
        const char c = cursor.data[cursor.pos++];
        if (c == '>') break;
        const int digit = pystr::hex_digit_value(c);
        if (digit < 0) {
            return std::unexpected(read_error("Invalid hexadecimal character in hex string"));
        }
        if (pending < 0) {
            pending = digit;
        } else {
            out += static_cast<char>(pending * 16 + digit);
            pending = -1;
        }
    }
    // An odd digit count pads the last digit with 0: "<ABC>" gives the bytes AB C0.
    if (pending >= 0) out += static_cast<char>(pending * 16);
    return ContentObject{ContentString{std::move(out)}};
}

// The value of the one or two bytes after a "#" in a name, when they read as a hexadecimal
// number from 0 to 255 (Unicode white space trimmed, one leading "+" dropped, a sign allowed).
std::optional<char> name_escape_value(std::string_view bytes) {
    // A single byte at or above 0x80 is not valid UTF-8, so a "#" before such a byte is no escape.
    if (!pystr::is_valid_utf8(bytes)) return std::nullopt;
    std::string_view s = pystr::trim_unicode_white_space(bytes);
    // One '+' is dropped and then a sign is read, so "#+1" gives 1, "#-0" gives 0, "#-1" fails,
    // and "#++" leaves nothing and fails.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    int value = 0;
    for (char c : s) {
        const int digit = pystr::hex_digit_value(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + digit;
    }
    if (negative) value = -value;
    // Two hex digits never exceed 255, so in practice this refuses negative values.
    if (value < 0 || value > 255) return std::nullopt;
    return static_cast<char>(value);
}

PdfResult<ContentObject> read_name(ByteCursor& cursor) {
    ++cursor.pos;  // past "/"
    // The run stops at delimiters; NUL is not one, so it stays inside a name.
    auto token = read_run(cursor, kNameTokenCap, is_delimiter);
    if (!token) return std::unexpected(std::move(token.error()));
    // The stored name keeps its leading slash.
    std::string name = "/";
    const std::string_view t = *token;
    name.reserve(t.size() + 1);
    for (size_t i = 0; i < t.size();) {
        if (t[i] == '#') {
            // Near the end of the token hex may hold one byte: "#4" at the end gives the byte 4
            // and consumes both.
            const std::string_view hex = t.substr(i + 1, 2);
            if (const auto value = name_escape_value(hex)) {
                name += *value;
                i += 1 + hex.size();
                continue;
            }
        }
        // When the escape fails, the '#' is kept as is and the bytes after it are read normally,
        // so "#zz" stays #zz.
        name += t[i++];
    }
    return ContentObject{ContentName{std::move(name)}};
}

// --- Keywords ---

PdfResult<ContentObject> read_invalid(ByteCursor& cursor) {
    // Consumes through the first NUL or white-space byte, so the next read starts past the bad
    // word; delimiters such as '/' do not stop it.
    while (!cursor.at_end()) {
        if (has_class(cursor.data[cursor.pos++], kWordEnd)) break;
    }
    return std::unexpected(read_error("Invalid Elementary Object"));
}

PdfResult<ContentObject> read_keyword(ByteCursor& cursor) {
    const char first = cursor.data[cursor.pos];
    if (first == 'e') {
        // "endobj" gives null, which read_dictionary takes as the end of a dictionary; for any
        // other 'e' word the invalid word is read on from after the six bytes already taken.
        if (read_bytes(cursor, 6) == "endobj") return ContentObject{ContentNull{}};
        return read_invalid(cursor);
    }
    // Words starting 'n', 't' or 'f' take four bytes, which stay consumed when the word does not
    // match.
    const std::string_view word = read_bytes(cursor, 4);
    if (first == 'n') {
        if (word == "null") return ContentObject{ContentNull{}};
        return std::unexpected(read_error("Could not read Null object"));
    }
    if (word == "true") return ContentObject{true};
    if (word == "fals") {
        // The fifth byte is taken whatever it is.
        read_bytes(cursor, 1);
        return ContentObject{false};
    }
    return std::unexpected(read_error("Could not read Boolean object"));
}

// --- Containers ---

// One top-level read: the elements it has made so far, against kMaxOperandItems.
struct ItemCount {
    size_t items = 0;

    // Counts before comparing, so exactly kMaxOperandItems elements pass and the next one fails.
    bool take() { return ++items <= kMaxOperandItems; }
};

PdfError items_error() {
    return limit_error("Too many elements in one operand");
}

PdfResult<ContentObject> read_object(ByteCursor& cursor, size_t depth, ItemCount& count);

PdfResult<void> skip_comment(ByteCursor& cursor) {
    if (cursor.at_end()) {
        // At the end of the data the cursor steps back one byte.
        if (cursor.pos > 0) --cursor.pos;
        return {};
    }
    if (cursor.data[cursor.pos] != '%') return {};
    while (!cursor.at_end()) {
        const char c = cursor.data[cursor.pos++];
        // The comment runs through its first CR or LF, which is consumed too.
        if (c == '\n' || c == '\r') return {};
    }
    return std::unexpected(read_error(kFileEnded));
}

PdfError nesting_error() {
    return read_error("Arrays and dictionaries nested too deeply");
}

PdfResult<ContentObject> read_array(ByteCursor& cursor, size_t depth, ItemCount& count) {
    // The bracket is consumed before the depth test.
    ++cursor.pos;  // past "["
    if (depth >= kMaxNesting) return std::unexpected(nesting_error());
    ContentArray array;
    while (true) {
        while (!cursor.at_end() && has_class(cursor.data[cursor.pos], kArrayBlank)) ++cursor.pos;
        // Data that ends before ']' gives the elements read so far, with no error.
        if (cursor.at_end()) break;
        const char c = cursor.data[cursor.pos];
        if (c == '%') {
            if (auto skipped = skip_comment(cursor); !skipped) {
                return std::unexpected(std::move(skipped.error()));
            }
        } else if (c == ']') {
            ++cursor.pos;
            break;
        } else {
            auto item = read_object(cursor, depth + 1, count);
            if (!item) return item;
            // Each element is counted after it is read, so a nested array counts its own elements
            // and then itself.
            if (!count.take()) return std::unexpected(items_error());
            array.items.push_back(std::move(*item));
        }
    }
    return ContentObject{std::move(array)};
}

bool only_blanks_remain(const ByteCursor& cursor) {
    for (size_t i = cursor.pos; i < cursor.data.size(); ++i) {
        if (!is_blank(cursor.data[i])) return false;
    }
    return true;
}

PdfResult<ContentObject> read_dictionary(ByteCursor& cursor, size_t depth, ItemCount& count) {
    if (read_bytes(cursor, 2) != "<<") return std::unexpected(read_error("Dictionary read error"));
    if (depth >= kMaxNesting) return std::unexpected(nesting_error());
    ContentDict dict;
    // Keys already present, for the rule that the first definition wins.
    std::unordered_set<std::string> seen;
    // A repeated key is dropped without being counted; a limit error leaves as a read error with
    // the same message.
    const auto add = [&](std::string key, ContentObject value) -> PdfResult<void> {
        if (seen.contains(key)) return {};
        if (!count.take()) return std::unexpected(read_error(items_error().message));
        seen.insert(key);
        dict.entries.push_back(ContentDictEntry{std::move(key), std::move(value)});
        return {};
    };
    // Hands back the entries read so far; it moves dict, so each call path uses it once.
    const auto partial = [&dict] { return ContentObject{std::move(dict)}; };
    while (true) {
        // This also keeps the index below valid: after skip_blanks a non-blank byte must remain.
        if (only_blanks_remain(cursor)) return std::unexpected(read_error(kStreamEnded));
        skip_blanks(cursor);
        const char c = cursor.data[cursor.pos];
        if (c == '%') {
            if (auto skipped = skip_comment(cursor); !skipped) {
                return std::unexpected(std::move(skipped.error()));
            }
            continue;
        }
        if (c == '>') {
            // Takes two bytes, whether or not the second is '>'.
            read_bytes(cursor, 2);
            break;
        }
        auto key = read_object(cursor, depth + 1, count);
        if (!key) {
            // A key that fails with a read error is skipped, the reader having already moved past
            // it; a limit error becomes a read error, and any other error ends with the entries
            // read so far.
            switch (key.error().kind) {
                case PdfErrorKind::Read:
                    continue;
                case PdfErrorKind::Limit:
                    return std::unexpected(read_error(key.error().message));
                case PdfErrorKind::Other:
                    return partial();
            }
        }
        // A null key, as from "null" or "endobj", closes the dictionary.
        if (key->kind() == ContentKind::Null) break;
        auto* name = std::get_if<ContentName>(&key->value);
        // A key that is not a name is dropped, and the object after it is then read as the next
        // key.
        if (name == nullptr) continue;
        skip_blanks(cursor);
        auto value = read_object(cursor, depth + 1, count);
        if (!value) {
            if (value.error().kind == PdfErrorKind::Limit) {
                return std::unexpected(read_error(value.error().message));
            }
            // Any other value error returns the entries read so far.
            return partial();
        }
        if (auto added = add(std::move(name->bytes), std::move(*value)); !added) {
            return std::unexpected(std::move(added.error()));
        }
    }
    // Looks past blanks for a "stream" keyword, then puts the cursor back right after the closing
    // bytes.
    const size_t end = cursor.pos;
    skip_blanks(cursor);
    const std::string_view rest = cursor.data.substr(cursor.pos);
    cursor.pos = end;
    // Matching needs all six bytes of "stream"; the size test only guards rest[0].
    if (rest.size() >= 2 && rest[0] == 's' && rest.substr(1, 5) == "tream") {
        return std::unexpected(other_error("stream object inside a content stream"));
    }
    return partial();
}

PdfResult<ContentObject> read_object(ByteCursor& cursor, size_t depth, ItemCount& count) {
    while (true) {
        // The end of the data reads as the integer 0, not as an error.
        if (cursor.at_end()) return ContentObject{int64_t{0}};
        const char c = cursor.data[cursor.pos];
        switch (c) {
            case '%': {
                while (true) {
                    if (cursor.at_end()) return std::unexpected(read_error(kFileEnded));
                    const char b = cursor.data[cursor.pos++];
                    if (b == '\n' || b == '\r') break;
                }
                skip_blanks(cursor);
                // At the end, the last byte is dispatched on; the comment consumed at least one
                // byte, so the data is not empty.
                if (cursor.at_end()) cursor.pos = cursor.data.size() - 1;
                continue;  // dispatch again on the byte there
            }
            case '(':
                return read_literal_string(cursor);
            case '+':
            case '-':
            case '.':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': {
                // A reference such as "1 0 R" fails as an other error before it could read as two
                // numbers.
                if (starts_indirect_reference(cursor.data, cursor.pos)) {
                    return std::unexpected(other_error("indirect reference in content stream"));
                }
                auto token = read_run(cursor, kNumberTokenCap,
                                      [](char b) { return !has_class(b, kNumberByte); });
                if (!token) return std::unexpected(std::move(token.error()));
                // A lone "." or "-" reads as 0.0 or 0.
                return number_from_token(*token);
            }
            case '/':
                return read_name(cursor);
            case '<':
                if (cursor.pos + 1 < cursor.data.size() && cursor.data[cursor.pos + 1] == '<') {
                    return read_dictionary(cursor, depth, count);
                }
                return read_hex_string(cursor);
            case '[':
                return read_array(cursor, depth, count);
            case 'e':
            case 't':
            // 't' and 'f' both reach the true/false test in read_keyword.
            case 'f':
            case 'n':
                return read_keyword(cursor);
            default:
                // Every other byte, operator letters and ')' ']' '>' '{' '}' included, starts an
                // invalid object.
                return read_invalid(cursor);
        }
    }
}

}  // namespace

std::string_view read_bytes(ByteCursor& cursor, size_t n) {
    // At the end, returns nothing and leaves pos as it is, even when it lies past the data.
    if (cursor.at_end()) return {};
    const std::string_view out = cursor.data.substr(cursor.pos, n);
    cursor.pos += out.size();
    return out;
}

PdfResult<std::string_view> read_token(ByteCursor& cursor, size_t cap) {
    return read_run(cursor, cap, is_delimiter);
}

PdfResult<ContentObject> read_content_object(ByteCursor& cursor) {
    ItemCount count;
    // A fresh count per top-level read, so the element limit covers one operand with all its
    // nesting.
    return read_object(cursor, 0, count);
}

// --- Inline images ---

const ContentObject* dict_lookup(std::span<const std::pair<ContentObject, ContentObject>> settings,
                                 std::string_view name) {
    // A linear scan in which the first match wins; keys that are not names are passed over, and
    // the match is on the stored bytes exactly.
    for (const auto& [key, value] : settings) {
        const auto* key_name = key.get<ContentName>();
        if (key_name != nullptr && key_name->bytes == name) return &value;
    }
    return nullptr;
}

const ContentObject* inline_image_filter(const ContentObject* value) {
    if (value == nullptr) return nullptr;
    // An array gives its first filter, or nothing when it is empty; any other value is returned as
    // it is.
    if (const auto* array = value->get<ContentArray>()) {
        return array->items.empty() ? nullptr : &array->items.front();
    }
    return value;
}

bool is_ei_marker(std::string_view bytes) {
    // "EI" followed by a blank or by the end of the data; "EIx" is no marker.
    return bytes.size() >= 2 && bytes.starts_with("EI") &&
           (bytes.size() == 2 || is_blank(bytes[2]));
}

bool expect_ei(ByteCursor& cursor) {
    skip_blanks(cursor);
    // The cursor goes back three bytes from where the read stopped: onto the E when three bytes
    // were there, one byte before it when the data ended right after "EI".
    const std::string_view taken = read_bytes(cursor, 3);
    const size_t stop = std::min(cursor.pos, cursor.data.size());
    cursor.pos = stop >= 3 ? stop - 3 : 0;
    return is_ei_marker(taken);
}

PdfResult<void> find_image_end_jpeg(ByteCursor& cursor) {
    const std::string_view data = cursor.data;
    const auto unexpected_end = [&] {
        cursor.pos = data.size();
        return std::unexpected(read_error(kUnexpectedEnd));
    };
    size_t pos = cursor.pos;
    while (true) {
        while (pos < data.size() && static_cast<unsigned char>(data[pos]) != 0xFF) ++pos;
        if (pos >= data.size()) return unexpected_end();
        ++pos;  // past 0xFF
        while (true) {
            if (pos >= data.size()) return unexpected_end();
            const auto marker = static_cast<unsigned char>(data[pos++]);
            if (marker == 0xFF) continue;  // a fill byte: the next one names the marker
            // 0xD9 ends the image; the cursor goes just past it before EI is looked for.
            if (marker == 0xD9) {
                cursor.pos = pos;
                if (expect_ei(cursor)) return {};
                return std::unexpected(read_error(kEiNotFound));
            }
            // These markers carry a two-byte big-endian length that counts itself; all others,
            // such as 0xD0 to 0xD8, 0xC8 and the 0x00 after a stuffed 0xFF, have none, and
            // scanning resumes at the next 0xFF.
            const bool has_length = (marker >= 0xC0 && marker <= 0xCF && marker != 0xC8) ||
                                    (marker >= 0xDA && marker <= 0xEF) || marker == 0xFE;
            if (has_length) {
                if (data.size() - pos < 2) return unexpected_end();
                // Example: FF E0 00 10 gives length 16, so the 14 bytes after the length field are
                // skipped.
                const size_t length = static_cast<size_t>(static_cast<unsigned char>(data[pos]))
                                          << 8 |
                                      static_cast<unsigned char>(data[pos + 1]);
                pos += 2;
                if (length < 2) {
                    cursor.pos = pos;
                    return std::unexpected(read_error("bad JPEG segment"));
                }
                if (data.size() - pos < length - 2) return unexpected_end();
                pos += length - 2;
            }
            break;
        }
    }
}

PdfResult<void> find_image_end_runlength(ByteCursor& cursor) {
    const std::string_view data = cursor.data;
    while (true) {
        const size_t start = std::min(cursor.pos, data.size());
        // RunLength data ends with the byte 0x80.
        const std::string_view window = data.substr(start, kScanWindow);
        cursor.pos = start + window.size();
        if (window.empty()) return std::unexpected(read_error(kUnexpectedEnd));
        const size_t i = window.find('\x80');
        if (i == std::string_view::npos) {
            if (cursor.pos >= data.size()) return std::unexpected(read_error(kUnexpectedEnd));
            continue;
        }
        // A 0x80 followed by "EI" at once, or after exactly one byte, is taken as the end, and the
        // cursor goes just past the 0x80.
        const std::string_view after = window.substr(i + 1, 3);
        if (after.size() >= 2 &&
            (after.starts_with("EI") || after.substr(after.size() - 2) == "EI")) {
            cursor.pos = start + i + 1;
        } else {
            // A data byte that looked like the end: look for the closing "EI" in the window.
            const size_t k = window.find("EI");
            // The cursor goes onto the byte before "EI"; when "EI" starts the window or is absent,
            // it stays at the window's end.
            if (k != std::string_view::npos && k > 0) cursor.pos = start + k - 1;
        }
        // Whichever spot was chosen, expect_ei decides; a wrong guess fails the image with no
        // further search.
        if (expect_ei(cursor)) return {};
        return std::unexpected(read_error(kEiNotFound));
    }
}

PdfResult<void> find_image_end_ascii85(ByteCursor& cursor) {
    const std::string_view data = cursor.data;
    while (true) {
        skip_blanks(cursor);
        // Fewer than two bytes cannot hold "~>".
        if (cursor.remaining() < 2) {
            cursor.pos = data.size();
            return std::unexpected(read_error(kUnexpectedEnd));
        }
        const size_t start = cursor.pos;
        // One byte more than a window, so each step overlaps the previous one.
        const std::string_view buffer = data.substr(start, 1 + kScanWindow);
        cursor.pos = start + buffer.size();
        const size_t marker = buffer.find("~>");
        if (marker != std::string_view::npos) {
            cursor.pos = start + marker + 2;
            if (expect_ei(cursor)) return {};
            return std::unexpected(read_error(kEiNotFound));
        }
        // Only two bytes were left and they are not the marker: the data ended.
        if (buffer.size() == 2) return std::unexpected(read_error(kUnexpectedEnd));
        cursor.pos -= 2;  // a marker split between two windows is found in the next
    }
}

namespace {

// Whether the (up to) ten bytes after an accepted "EI" look like content rather than image
// data: no stray control bytes, and a first word that is short, a name or a number.
bool looks_like_content(std::string_view bytes) {
    // Control bytes other than NUL, TAB, LF, FF and CR, such as VT or ESC, mean image data.
    const auto control = [](unsigned char b) { return b < 0x20; };
    const auto blank_control = [](unsigned char b) {
        return b == 0 || b == '\t' || b == '\n' || b == '\f' || b == '\r';
    };
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (control(b) && !blank_control(b)) return false;
        if (control(b) || b == ' ') continue;
        // A word is a run of bytes above 0x20, so bytes from 0x80 up belong to it.
        size_t end = i;
        while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) > 0x20) ++end;
        const std::string_view op = bytes.substr(i, end - i);
        // A name of at least two bytes counts as content.
        if (op.size() >= 2 && op[0] == '/') return true;
        bool digits = false;
        bool other = false;
        for (char c : op) {
            if (is_digit(c)) {
                digits = true;
            } else if (c != '.') {
                other = true;
            }
        }
        // Only digits and points, with at least one digit, reads as a number.
        if (digits && !other) return true;
        // Otherwise only a word of up to three bytes passes, so "Tj" passes and "abcd" does not.
        return op.size() <= 3;
    }
    // Only blanks, or nothing at all, is accepted.
    return true;
}

bool word_followed_by_blank(std::string_view data, size_t pos, std::string_view word) {
    if (data.substr(pos, word.size()) != word) return false;
    const size_t after = pos + word.size();
    return after == data.size() || is_blank(data[after]);
}

}  // namespace

PdfResult<void> find_image_end_default(ByteCursor& cursor) {
    const std::string_view data = cursor.data;
    // data_start marks where the image data began, so an "EI" at its very first byte is not taken
    // to have a blank before it.
    const size_t data_start = std::min(cursor.pos, data.size());
    while (true) {
        if (cursor.at_end()) {
            cursor.pos = data.size();
            return std::unexpected(read_error(kUnexpectedEnd));
        }
        const size_t start = cursor.pos;
        const std::string_view window = data.substr(start, kScanWindow);
        cursor.pos = start + window.size();
        const size_t e_in_window = window.find('E');
        // No 'E' in the window: the next window starts where this one ended.
        if (e_in_window == std::string_view::npos) continue;
        const size_t e = start + e_in_window;
        cursor.pos = e + 1;  // the candidate point: every rejection goes on from here
        // An 'E' as the last byte leads to the end-of-data error on the next pass.
        if (cursor.at_end() || data[e + 1] != 'I') continue;
        // An "EI" that ends the data is accepted at once, with the cursor on its E.
        if (e + 2 == data.size()) {
            cursor.pos = e;
            return {};
        }
        if (!is_blank(data[e + 2])) continue;
        size_t p = e + 3;
        while (p < data.size() && is_blank(data[p])) ++p;
        const bool blank_before = e > data_start && is_blank(data[e - 1]);
        // Without a blank before it, "EI" is taken only when "Q" or "EMC" follows as a word: "xEI
        // Q" passes and "xEI BT" does not.
        if (!blank_before) {
            if (p >= data.size()) continue;
            if (!word_followed_by_blank(data, p, "Q") && !word_followed_by_blank(data, p, "EMC")) {
                continue;
            }
        }
        // The ten bytes examined start one past the first non-blank byte after "EI"; with nothing
        // after, looks_like_content sees an empty view and accepts.
        const std::string_view next = p < data.size() ? data.substr(p + 1, 10) : std::string_view();
        if (!looks_like_content(next)) continue;
        // The cursor is left on the E, so the caller still reads the EI itself.
        cursor.pos = e;
        return {};
    }
}

}  // namespace tessivo::cv::pdf
