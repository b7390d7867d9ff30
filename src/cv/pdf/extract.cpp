/*
 * Pulls readable text out of PDF content streams. content_text tokenizes a stream into operands
 * and operators and sends each operator through apply_operation to text_operator, show_string or
 * show_each, which update a shared TextState (matrices, font selection, spacing, pen) and place
 * decoded characters in its TextBuffers. The buffers hold the current run in reading order in a
 * pending part and move it to capped output on direction changes, line breaks and block ends.
 * page_text finds a page's or form's resources, caches what it reads in the WalkCache of a
 * FormWalkState, and decodes content under work and byte budgets. A Do operator recurses into form
 * XObjects and appends their text after a line break, while inline images are skipped by guessing
 * where their data ends and confirming an EI marker.
 */
#include "cv/pdf/extract.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "codecs.hpp"
#include "cv/pdf/codepoints.hpp"
#include "cv/pdf/filters.hpp"
#include "pystr.hpp"
#include "whatwg_tables.hpp"

namespace tessivo::cv::pdf {
namespace {

// Error texts shared by several operators; kUnexpectedEnd is returned by the inline image readers
// when the data runs out before ID or EI.
constexpr std::string_view kCouldNotConvert = "could not convert operand to float";
constexpr std::string_view kBadTjOperand = "bad Tj operand";
constexpr std::string_view kContentTooLong = "Array-based stream output too long";
constexpr std::string_view kUnexpectedEnd = "Unexpected end of stream.";

// Operands kept for one operator: no operator reads more than the first six, so longer runs
// are read and counted but not kept.
constexpr size_t kKeptOperands = 8;

// The PDF whitespace bytes (NUL, tab, LF, FF, CR, space), used between tokens and around inline
// image data.
bool is_content_white(char c) {
    return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

// --- Matrices and text buffers ---

Matrix matrix_product(const Matrix& x, const Matrix& y) {
    // Row-vector product: x is applied first, then y, so matrix_product(t, cm) maps text space
    // through t and then through the CTM. For example, x translating by e = 10 and y scaling by a
    // = 2 gives e = 20.
    return Matrix{x.a * y.a + x.b * y.c, x.a * y.b + x.b * y.d,       x.c * y.a + x.d * y.c,
                  x.c * y.b + x.d * y.d, x.e * y.a + x.f * y.c + y.e, x.e * y.b + x.f * y.d + y.f};
}

// Keeps kept output plus pending plus tail within kMaxTextChars by dropping from the end of what
// reads last: the tail first, then pending, never kept output. Example: cap 10, kept 8, pending 3,
// tail 1: the tail character goes (11 left), then one pending character (10), and the loop stops.
void TextBuffers::trim_pending() {
    while (output_.kept.size() + pending_.size() + tail_.size() > kMaxTextChars) {
        if (!tail_.empty()) {
            tail_.pop_back();
        } else if (!pending_.empty()) {
            pending_.pop_back();
        } else {
            break;
        }
    }
}

void TextBuffers::push_back(char32_t c) {
    // pending_last_ is set even when c is not stored, so last_char still reports the real last
    // character after the cap is reached.
    pending_empty_ = false;
    pending_last_ = c;
    if (room() == 0 && !tail_.empty()) tail_.pop_back();  // it reads after c
    // Without room and without a tail to give it up, c is dropped, but it still counts as shown
    // for flush and last_char.
    if (room() > 0) pending_.push_back(c);
}

void TextBuffers::push_front(char32_t c) {
    // A character put in front does not change which one reads last, unless it is the first
    // character of the run.
    if (pending_empty_) pending_last_ = c;
    pending_empty_ = false;
    pending_.push_front(c);
    // Trimming drops from the back, so the new front character stays and later ones go.
    trim_pending();
}

void TextBuffers::append(std::u32string_view text) {
    for (char32_t c : text) push_back(c);
}

void TextBuffers::prepend(std::u32string_view text) {
    // Walks text backwards so that, after each character goes to the front, the text reads in its
    // own order: prepending "ab" pushes b, then a.
    for (auto it = text.rbegin(); it != text.rend(); ++it) push_front(*it);
}

void TextBuffers::split_front(size_t n) {
    // Moves every pending character after the first n to the front of the tail, so later push_back
    // calls land between those n and the rest. Example: pending "abcde", n = 2 gives pending "ab"
    // and tail "cde"; a push_back of x then reads "abxcde". Nothing changes when n is 0 or pending
    // holds n or fewer.
    if (n == 0 || pending_.size() <= n) return;
    // The moved characters still read last, so the tail's last character is taken from pending
    // only when it starts a new tail.
    if (!has_tail_) tail_last_ = pending_last_;
    has_tail_ = true;
    const auto split = pending_.begin() + static_cast<std::ptrdiff_t>(n);
    tail_.insert(tail_.begin(), split, pending_.end());
    pending_.erase(split, pending_.end());
    pending_last_ = pending_.back();
}

void TextBuffers::flush() {
    // pending_empty_ records whether anything was shown, not whether anything was stored, so a run
    // dropped by the cap still sets output_.last.
    if (pending_empty_) return;
    output_.kept.append(pending_.begin(), pending_.end());
    output_.kept.append(tail_.begin(), tail_.end());
    output_.empty = false;
    // The tail reads after pending, so its last character wins when there is one.
    output_.last = has_tail_ ? tail_last_ : pending_last_;
    pending_.clear();
    tail_.clear();
    has_tail_ = false;
    pending_empty_ = true;
}

void TextBuffers::output_push_back(char32_t c) {
    output_.empty = false;
    output_.last = c;
    // Only the stored copy is capped; empty and last always follow c. Callers flush first so that
    // c reads after the pending run.
    if (output_.kept.size() < kMaxTextChars) output_.kept.push_back(c);
    trim_pending();
}

void TextBuffers::output_append(const CappedText& text) {
    if (text.empty) return;
    // At most the room left is copied; output_.last still takes the appended text's last character
    // even when part of it is cut.
    const size_t take = std::min(text.kept.size(), kMaxTextChars - output_.kept.size());
    output_.kept.append(text.kept, 0, take);
    output_.empty = false;
    output_.last = text.last;
    trim_pending();
}

std::optional<char32_t> TextBuffers::last_char() const {
    // Pending text reads after output, so its last character wins; nullopt only when nothing has
    // been shown at all.
    if (!pending_empty_) return pending_last_;
    if (!output_.empty) return output_.last;
    return std::nullopt;
}

std::optional<char32_t> TextBuffers::front_char() const {
    // When pending stores nothing, the neighbour at the front is the last character shown so far.
    if (!pending_.empty()) return pending_.front();
    return last_char();
}

CappedText TextBuffers::take() {
    // Flushes pending into output and hands the output over, leaving empty buffers behind.
    flush();
    CappedText out = std::move(output_);
    output_ = CappedText{};
    return out;
}

// --- Built-in maps ---

namespace {

CharMap builtin_map(FontEncoding::Table table) {
    // Space width 250 becomes a space_advance of 125 at Tf (half of it); default_width 500 is the
    // width of codes the map gives none.
    CharMap map;
    map.encoding.value = std::move(table);
    map.space_key.assign(1, U' ');
    map.default_width = 500.0;
    map.space_width = 250.0;
    return map;
}

}  // namespace

const CharMap& initial_char_map() {
    // Built once on first use: bytes 0 to 255 decoded as windows-1252, one character per table
    // entry. It is the map used before any Tf selects a font.
    static const CharMap map = [] {
        // WHATWG's windows-1252 maps the five bytes it leaves undefined to themselves.
        std::string bytes(256, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
        const codecs::CodecKind kind{
            codecs::CodecKind::Kind::Whatwg,
            codecs::WhatwgEncoding{static_cast<uint8_t>(codecs::WhatwgId::Windows1252)}};
        const auto text = codecs::decode_bytes(bytes, kind, false);
        FontEncoding::Table table;
        size_t pos = 0;
        for (auto& entry : table.entries) {
            // next_char moves pos past one decoded character, so each of the 256 entries takes the
            // character for its own byte.
            entry = std::u32string(1, pystr::next_char(*text, pos));
        }
        return builtin_map(std::move(table));
    }();
    return map;
}

const CharMap& unknown_char_map() {
    // Every byte decodes to the replacement character; it is used after a Tf that names a font
    // missing from the table.
    static const CharMap map = [] {
        FontEncoding::Table table;
        for (auto& entry : table.entries) entry = std::u32string(1, pystr::kReplacementChar);
        return builtin_map(std::move(table));
    }();
    return map;
}

FontTable::FontTable(std::vector<FontEntry> entries) : entries_(std::move(entries)) {
    // try_emplace keeps the first index for a repeated name, so find returns the earliest entry.
    for (size_t i = 0; i < entries_.size(); ++i) first_by_name_.try_emplace(entries_[i].name, i);
}

std::optional<size_t> FontTable::find(std::string_view name) const {
    // The map is keyed by std::string, so the view is copied for the lookup.
    const auto it = first_by_name_.find(std::string(name));
    if (it == first_by_name_.end()) return std::nullopt;
    return it->second;
}

const CharMap& TextState::current_map() const {
    switch (selection.kind) {
        case FontSelection::Kind::InitialMap:
            return initial_char_map();
        case FontSelection::Kind::UnknownFont:
            return unknown_char_map();
        case FontSelection::Kind::FontIndex:
            break;
    }
    // selection.index comes from find on this same table, so it names an existing entry.
    return *fonts->entries()[selection.index].map;
}

// --- Operand numbers ---

namespace {

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// The value of a decimal literal whose syntax is already checked, with results too large or too
// small for a double giving infinity or zero (from_chars reports them as out of range).
double decimal_value(std::string_view literal) {
    double value = 0.0;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value,
                                           std::chars_format::general);
    (void)end;
    // Any result in range, including one that underflows only part of the way, is taken as
    // from_chars gives it.
    if (ec != std::errc::result_out_of_range) return value;
    // Out of range: the magnitude's decimal exponent decides between infinity and zero.
    const size_t e = literal.find_first_of("eE");
    const std::string_view mantissa = literal.substr(0, e);
    int64_t exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = literal.substr(e + 1);
        const bool negative = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
        for (char c : digits) {
            // The clamp keeps a very long exponent from overflowing int64 while still deciding the
            // case.
            exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
        }
        if (negative) exponent = -exponent;
    }
    // The position of the decimal point, or the end of the mantissa when it has none.
    const size_t point = std::min(mantissa.find('.'), mantissa.size());
    const size_t first = mantissa.find_first_of("123456789");
    // All-zero mantissas are zero whatever the exponent.
    if (first == std::string_view::npos) return 0.0;
    // The decimal order of the first nonzero digit. Example "0.005e-400": point 1, first 4, so
    // position is -(4-1-1) = -2, the sum is -402 and the result is 0. Example "12e400": position
    // 2, the sum is 402, and the result is infinity.
    const int64_t position = first < point ? static_cast<int64_t>(point - first)
                                           : -static_cast<int64_t>(first - point - 1);
    return position + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

std::string text_to_utf8(const std::u32string& chars) {
    std::string out;
    for (char32_t c : chars) {
        // Surrogates and values above U+10FFFF cannot be written as UTF-8 and are left out before
        // parsing.
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) continue;
        pystr::append_utf8(out, c);
    }
    return out;
}

}  // namespace

std::optional<double> parse_number_text(std::string_view bytes) {
    // Accepts optional ASCII whitespace, a sign, then inf, infinity or nan in any case, or digits
    // with an optional fraction and exponent. At least one mantissa digit is needed and nothing
    // may follow. Examples: " -1.5e3 " gives -1500, ".5" gives 0.5, "5." gives 5, while "." and
    // "1e" give nullopt.
    if (!pystr::is_valid_utf8(bytes)) return std::nullopt;
    const auto ascii_white = [](char c) {
        return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
    };
    while (!bytes.empty() && ascii_white(bytes.front())) bytes.remove_prefix(1);
    while (!bytes.empty() && ascii_white(bytes.back())) bytes.remove_suffix(1);
    bool negative = false;
    if (!bytes.empty() && (bytes[0] == '+' || bytes[0] == '-')) {
        negative = bytes[0] == '-';
        bytes.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    const std::string lower = pystr::ascii_lower(bytes);
    if (lower == "inf" || lower == "infinity")
        return sign * std::numeric_limits<double>::infinity();
    if (lower == "nan") return sign * std::numeric_limits<double>::quiet_NaN();
    size_t i = 0;
    size_t digits = 0;
    while (i < bytes.size() && is_ascii_digit(bytes[i])) ++i, ++digits;
    if (i < bytes.size() && bytes[i] == '.') {
        ++i;
        while (i < bytes.size() && is_ascii_digit(bytes[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < bytes.size() && (bytes[i] == 'e' || bytes[i] == 'E')) {
        ++i;
        if (i < bytes.size() && (bytes[i] == '+' || bytes[i] == '-')) ++i;
        const size_t exponent_start = i;
        while (i < bytes.size() && is_ascii_digit(bytes[i])) ++i;
        if (i == exponent_start) return std::nullopt;
    }
    if (i != bytes.size()) return std::nullopt;
    // bytes no longer holds the sign, so decimal_value reads the bare literal and the sign is
    // applied here.
    return sign * decimal_value(bytes);
}

std::optional<double> operand_to_number(const ContentObject& operand) {
    // Integers and reals convert directly; names, strings and text must read as number text; any
    // other kind gives nullopt.
    if (const auto* i = operand.get<int64_t>()) return static_cast<double>(*i);
    if (const auto* r = operand.get<double>()) return *r;
    if (const auto* name = operand.get<ContentName>()) return parse_number_text(name->bytes);
    if (const auto* s = operand.get<ContentString>()) return parse_number_text(s->bytes);
    if (const auto* t = operand.get<ContentText>())
        return parse_number_text(text_to_utf8(t->chars));
    return std::nullopt;
}

namespace {

PdfResult<double> require_number(const ContentObject& operand) {
    // A failure here becomes an error that the operator returns, which ends the whole content
    // walk.
    if (const auto value = operand_to_number(operand)) return *value;
    return std::unexpected(other_error(kCouldNotConvert));
}

// The first n operands as numbers (fewer when there are fewer); none when one does not convert.
std::optional<std::vector<double>> operands_to_numbers(std::span<const ContentObject> operands,
                                                       size_t n) {
    std::vector<double> out;
    // Fewer operands give a shorter vector, which matrix_operands then rejects.
    for (const auto& operand : operands.first(std::min(n, operands.size()))) {
        const auto value = operand_to_number(operand);
        if (!value) return std::nullopt;
        out.push_back(*value);
    }
    return out;
}

std::optional<Matrix> matrix_operands(std::span<const ContentObject> operands) {
    const auto numbers = operands_to_numbers(operands, 6);
    // nullopt when there are fewer than six operands or one does not convert; cm and Tm then fall
    // back to the identity.
    if (!numbers || numbers->size() < 6) return std::nullopt;
    const auto& v = *numbers;
    return Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// --- Shown strings ---

enum class Direction : uint8_t { Neutral, RightToLeft, LeftToRight };

Direction direction_of(char32_t c) {
    // Coarse range tests: controls, space and ASCII punctuation, general punctuation, currency and
    // arrow blocks are neutral. Hebrew and Arabic blocks and their presentation forms are
    // right-to-left, and everything else is left-to-right. ASCII digits (0x30 to 0x39) fall
    // outside the neutral ranges, so a digit read in right-to-left text ends that run.
    if (c <= 0x2F || (c >= 0x3A && c <= 0x40) || (c >= 0x2000 && c <= 0x206F) ||
        (c >= 0x20A0 && c <= 0x21FF)) {
        return Direction::Neutral;
    }
    if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
        (c >= 0xFE70 && c <= 0xFEFF)) {
        return Direction::RightToLeft;
    }
    return Direction::LeftToRight;
}

double char_width(const CharMap& map, char32_t c) {
    return code_width(map, c);
}

double text_width(const CharMap& map, std::u32string_view chars) {
    // Summed per character; used when the widths cannot be taken from single-byte codes.
    double width = 0.0;
    for (char32_t c : chars) width += char_width(map, c);
    return width;
}

std::optional<std::u32string> decode_whatwg_strict(std::string_view bytes, codecs::WhatwgId id) {
    const codecs::CodecKind kind{codecs::CodecKind::Kind::Whatwg,
                                 codecs::WhatwgEncoding{static_cast<uint8_t>(id)}};
    // With its last argument true; any failure gives nullopt, so decode_shown_bytes falls back to
    // Latin-1.
    const auto text = codecs::decode_bytes(bytes, kind, true);
    if (!text) return std::nullopt;
    std::u32string out;
    out.reserve(text->size());
    for (size_t pos = 0; pos < text->size();) out.push_back(pystr::next_char(*text, pos));
    return out;
}

// The characters a shown byte string stands for before its ToUnicode map: one table entry per
// byte, or the font's codec (one code point per byte when it fails or is unknown).
std::u32string decode_shown_bytes(const FontEncoding& encoding, std::string_view bytes) {
    if (const auto* table = encoding.table()) {
        std::u32string out;
        out.reserve(bytes.size());
        // A table entry may hold zero, one or several characters, so the output length can differ
        // from the byte count.
        for (char b : bytes) out += table->entries[static_cast<unsigned char>(b)];
        return out;
    }
    const std::u32string& name = encoding.codec()->name;
    std::optional<std::u32string> decoded;
    // gb2312 goes through the GBK decoder; codec names not listed here, and decodes that fail,
    // fall through to Latin-1.
    if (name == U"gbk" || name == U"gb2312") {
        decoded = decode_whatwg_strict(bytes, codecs::WhatwgId::Gbk);
    } else if (name == U"cp950") {
        decoded = decode_whatwg_strict(bytes, codecs::WhatwgId::Big5);
    } else if (name == U"cp932") {
        decoded = decode_whatwg_strict(bytes, codecs::WhatwgId::ShiftJis);
    } else if (name == U"gb18030") {
        decoded = decode_whatwg_strict(bytes, codecs::WhatwgId::Gb18030);
    } else if (name == U"utf-16-be") {
        decoded = decode_utf16be(bytes);
    }
    if (decoded) return std::move(*decoded);
    return decode_latin1(bytes);
}

// Where the characters of a shown string go.
struct Placement {
    bool gap = false;  // a word gap comes before them
    // Right-to-left text that the producer draws in reading order, each string left of the one
    // before: it joins the run at its end instead of its front.
    bool leftward = false;
};

// Places decoded characters into pending in reading order: right-to-left runs reversed, a run
// ended in output whenever the direction changes. A word gap goes where the next character goes,
// so that it separates the two words in reading order whichever way the run grows. Returns
// whether the gap is still to be placed (the string placed nothing).
bool append_decoded(TextState& state, std::u32string_view chars, Placement placement) {
    const CharMap& map = state.current_map();
    TextBuffers& text = state.text;
    bool gap = placement.gap;
    size_t front = 0;   // characters put at the front of pending
    bool back = false;  // any put at its end
    // Right-to-left runs that are not leftward grow at the front of pending, so pending keeps them
    // in reading order.
    const auto at_front = [&] { return state.right_to_left && !placement.leftward; };
    const auto put_front = [&](char32_t c) {
        text.push_front(c);
        ++front;
    };
    const auto put_back = [&](char32_t c) {
        text.push_back(c);
        back = true;
    };
    const auto put_gap = [&](bool at_start) {
        // The gap is placed at most once per call, and not at all when nothing neighbours it or
        // the neighbour is already a space or line break.
        if (!gap) return;
        gap = false;
        const auto neighbour = at_start ? text.front_char() : text.last_char();
        if (!neighbour || *neighbour == U' ' || *neighbour == U'\n') return;
        // The front gap goes in without counting in front, so split_front(front_run) later leaves
        // it with the older text behind the string.
        if (at_start) {
            text.push_front(U' ');  // reads after the string, at its border with what follows
        } else {
            put_back(U' ');
        }
    };
    for (char32_t c : chars) {
        // A code with a ToUnicode entry is replaced by it. An empty entry drops the code; an entry
        // of several characters goes whole to the current side and does not change the direction
        // state.
        if (const std::u32string* mapped = map.to_unicode.find(c)) {
            if (mapped->size() != 1) {
                if (mapped->empty()) continue;
                put_gap(at_front());
                if (at_front()) {
                    text.prepend(*mapped);
                    front += mapped->size();
                } else {
                    text.append(*mapped);
                    back = true;
                }
                continue;
            }
            c = (*mapped)[0];
        }
        if (c == U' ') gap = false;  // the string's own space is the gap
        // Neutral characters follow whichever side the current run grows on.
        switch (direction_of(c)) {
            case Direction::Neutral:
                put_gap(at_front());
                if (at_front()) {
                    put_front(c);
                } else {
                    put_back(c);
                }
                break;
            case Direction::RightToLeft:
                if (!state.right_to_left) {
                    // Entering right-to-left: the gap closes the left-to-right text, and that text
                    // is flushed so the new run starts an empty pending. front and back are reset
                    // because the flushed characters no longer count.
                    put_gap(false);
                    text.flush();
                    front = 0;
                    back = false;
                    state.right_to_left = true;
                }
                put_gap(at_front());
                if (placement.leftward) {
                    // show_string reversed a leftward string, so appending at the back keeps
                    // reading order.
                    put_back(c);
                } else {
                    put_front(c);
                }
                break;
            case Direction::LeftToRight:
                if (state.right_to_left) {
                    // Leaving right-to-left flushes the reversed run before left-to-right text
                    // starts.
                    text.flush();
                    front = 0;
                    state.right_to_left = false;
                }
                put_gap(false);
                put_back(c);
                break;
        }
    }
    if (front > 0 || back) {
        // Records how this string was placed, for split_front on a later leftward string.
        // front_run counts front characters only when none went to the back, and a string that
        // placed nothing leaves both fields as they were.
        state.front_run = back ? 0 : front;
        state.leftward_run = placement.leftward;
    }
    return gap;
}

// Whether any of the characters reads left to right once through the ToUnicode map.
bool has_left_to_right(const CharMap& map, std::u32string_view chars) {
    const auto ltr = [](char32_t c) { return direction_of(c) == Direction::LeftToRight; };
    for (char32_t c : chars) {
        if (const std::u32string* mapped = map.to_unicode.find(c)) {
            // A mapped code counts through its mapping only; an unmapped one by its own direction.
            if (std::ranges::any_of(*mapped, ltr)) return true;
        } else if (ltr(c)) {
            return true;
        }
    }
    return false;
}

double norm(double x, double y) {
    // Length of (x, y): the scale a matrix row applies, norm(a, b) along the line and norm(c, d)
    // across it.
    return std::sqrt(x * x + y * y);
}

// The origin of the next string in device space: the line matrix moved by the pen, times cm.
Matrix pen_origin(const TextState& state) {
    Matrix t = state.tm;
    // The pen is an offset along text-space x, so it moves the origin by pen times the first row.
    // Example: a = 2, b = 0, e = 10 and pen 5 give e = 20.
    t.e += state.pen * t.a;
    t.f += state.pen * t.b;
    return matrix_product(t, state.cm);
}

// Run when a string is shown after the text matrices moved: a line break when its origin moved
// across the line by more than most of a line height; else a space when it moved along the line
// past the run's width and a space, or back so far that the string ends left of the run's start.
// Strings shown without a move in between (TJ items, Tj after Tj) continue the run.
template <typename LeftToRight>
Placement place_string(TextState& state, double advance, LeftToRight&& left_to_right) {
    Placement placement;
    // A gap left by the previous string (its last code's spacing or a TJ kern) counts only without
    // a move in between; after a move the position test below decides.
    placement.gap = state.gap && !state.moved;
    state.gap = false;
    // One space in text units. Example: size 10, space_advance 125 and scale 1 give 1.25.
    const double space = state.font_size * state.space_advance / 1000.0 * state.horizontal_scale;
    if (!state.moved) {
        // Within a run, TJ kerns can step back past the previous string's start: the same test
        // along the pen (whose strings advance forward, unless size or scale mirror them).
        if (state.pen < state.string_pen && space > 0) {
            // The new string ends a full space short of where the previous one started. Example:
            // string_pen 50, pen 40, advance 8: 50 - 48 = 2 is at least 1.25, so there is a gap.
            if (state.string_pen - (state.pen + advance) >= space) placement.gap = true;
            // has_left_to_right runs only here, through the callback, when the right-to-left case
            // needs it.
            if (state.right_to_left && !left_to_right()) placement.leftward = true;
        }
        return placement;
    }
    state.moved = false;
    const Matrix m = pen_origin(state);
    const Matrix& p = state.run_start;
    const double dx = m.e - p.e;
    const double dy = m.f - p.f;
    // A nonzero d means lines stack vertically, so dy crosses lines; otherwise the page is turned
    // and dx does.
    const bool upright = std::abs(m.d) > 1e-6;
    const double across = upright ? dy : dx;
    // Along the text's own x axis, which points left or down on turned pages.
    const double along = upright ? (m.a < 0 ? -dx : dx) : (m.b < 0 ? -dy : dy);
    const double height = state.font_size * norm(m.c, m.d);
    const double last_height = state.last_height * norm(p.c, p.d);
    const double low = height < last_height ? height : last_height;
    // Heights are the font sizes scaled by each matrix's vertical row. Example: size 12 at both
    // origins with unit scale gives a limit of 9.6, so a dy of 14 breaks the line and a dy of 3
    // does not.
    const double limit = 0.8 * low;
    const double scale = norm(p.a, p.b);
    if (std::abs(across) > limit) {
        // A line break only follows some text that does not already end in one, so repeated moves
        // never stack breaks; pending is flushed first so the break comes after it.
        if (const auto last = state.text.last_char(); last && *last != U'\n') {
            state.text.flush();
            state.text.output_push_back(U'\n');
        }
        placement.gap = false;
    } else if (along >= (state.run_width + space) * scale) {
        placement.gap = true;
    } else if (along < 0) {
        // Where the new string ends, in device units. Example: along -40, advance 20 and unit
        // scale give end -20; 20 is at least 1.25, so there is a gap.
        const double end = along + advance * norm(m.a, m.b);
        if (-end >= space * scale) placement.gap = true;
        if (state.right_to_left && !left_to_right()) placement.leftward = true;
    }
    // The new origin starts a new run; run_pen lets run_width measure from here.
    state.run_start = m;
    state.run_pen = state.pen;
    return placement;
}

// How far a string moves the pen: its glyph widths, the character spacing after each code (not
// after the last when it pulls back) and the word spacing after each single-byte code 32, all
// scaled horizontally.
double string_advance(const TextState& state, double width, size_t codes, size_t spaces) {
    const double tc = state.char_spacing;
    // Example: width 1500, size 10, Tc 0.5, three codes, Tw 2, one space and scale 1 give 15 + 1.5
    // + 2 = 18.5; with Tc -0.5 only two codes are spaced, giving 15 - 1 + 2 = 16.
    const size_t spaced = tc < 0 && codes > 0 ? codes - 1 : codes;
    return (width * state.font_size / 1000.0 + tc * static_cast<double>(spaced) +
            state.word_spacing * static_cast<double>(spaces)) *
           state.horizontal_scale;
}

}  // namespace

PdfResult<void> show_string(TextState& state, std::span<const ContentObject> operands) {
    if (operands.empty()) {
        // No operand shows nothing, but the font size is still recorded for the next line-height
        // test.
        state.last_height = state.font_size;
        return {};
    }
    const ContentObject& operand = operands.front();
    const CharMap& map = state.current_map();
    std::u32string chars;
    std::optional<double> width;  // set where a simple font measures its codes
    bool decoded = true;          // through ToUnicode and in reading order; else shown as they are
    size_t codes = 0;
    size_t spaces = 0;  // single-byte codes 32
    // Character spacing as wide as a word gap spaces out every code: some producers (Ghostscript)
    // set the gaps between words that way. Then the end of each code's characters is kept.
    const bool spaced_out = state.char_spacing > 0 &&
                            state.char_spacing >= state.font_size * state.space_advance / 1000.0;
    // Cumulative end offsets of each code's characters in chars. Example: codes mapping to "f" and
    // "fi" give ends 1 and 3.
    std::vector<size_t> code_ends;
    if (const auto* name = operand.get<ContentName>()) {
        // Names and text operands are shown as their characters, without ToUnicode or direction
        // handling.
        chars = bytes_to_text(name->bytes);
        decoded = false;
    } else if (const auto* t = operand.get<ContentText>()) {
        chars = t->chars;
        decoded = false;
    } else if (const auto* s = operand.get<ContentString>()) {
        const auto* table = map.encoding.table();
        if (spaced_out && table != nullptr) {
            for (char b : s->bytes) {
                chars += table->entries[static_cast<unsigned char>(b)];
                code_ends.push_back(chars.size());
            }
        } else {
            chars = decode_shown_bytes(map.encoding, s->bytes);
        }
        if (table != nullptr) {
            // A simple font's widths belong to its codes, not to the characters they decode to.
            width = table_codes_width(map, s->bytes);
            // Simple fonts count codes by bytes and spaces by byte 32.
            codes = s->bytes.size();
            spaces = static_cast<size_t>(std::ranges::count(s->bytes, ' '));
        } else {
            // For codec fonts each decoded character counts as one code, and when spaced out each
            // character is its own code.
            codes = chars.size();
            if (spaced_out) {
                for (size_t i = 1; i <= chars.size(); ++i) code_ends.push_back(i);
            }
            // Two-byte codes are never the single-byte code 32.
            if (map.encoding.codec()->name != U"utf-16-be") {
                spaces = static_cast<size_t>(std::ranges::count(chars, U' '));
            }
        }
    } else if (const auto* array = operand.get<ContentArray>()) {
        const auto* table = map.encoding.table();
        // Arrays need a simple font; each item must be an integer from 0 to 255, looked up as a
        // single-byte code.
        if (table == nullptr) {
            return std::unexpected(other_error("'list' object has no attribute 'decode'"));
        }
        std::string code_bytes;
        for (const auto& item : array->items) {
            const auto* code = item.get<int64_t>();
            if (code == nullptr || *code < 0 || *code > 255) {
                return std::unexpected(other_error(kBadTjOperand));
            }
            chars += table->entries[static_cast<size_t>(*code)];
            code_bytes.push_back(static_cast<char>(*code));
            if (spaced_out) code_ends.push_back(chars.size());
            if (*code == 32) ++spaces;
        }
        codes = array->items.size();
        width = table_codes_width(map, code_bytes);
    } else {
        return std::unexpected(other_error(kBadTjOperand));
    }
    if (!decoded) {
        // Undecoded operands count codes and spaces from their characters.
        codes = chars.size();
        spaces = static_cast<size_t>(std::ranges::count(chars, U' '));
    }
    const double advance =
        string_advance(state, width ? *width : text_width(map, chars), codes, spaces);
    const Placement placement =
        place_string(state, advance, [&] { return has_left_to_right(map, chars); });
    // A leftward run that starts after a string put at the front of pending reads right after
    // that string, before whatever pending held already.
    if (decoded && placement.leftward && !state.leftward_run) {
        state.text.split_front(state.front_run);
    }
    if (decoded && code_ends.size() > 1) {
        // Code by code, with a gap before each but the first; in reverse for a leftward run.
        bool gap = placement.gap;
        for (size_t n = 0; n < code_ends.size(); ++n) {
            // A leftward run takes the codes last first, so appending each at the back still reads
            // in order.
            const size_t i = placement.leftward ? code_ends.size() - 1 - n : n;
            const size_t begin = i == 0 ? 0 : code_ends[i - 1];
            const std::u32string_view code(chars.data() + begin, code_ends[i] - begin);
            // Every code after the first is offered a gap; put_gap drops it next to an existing
            // space.
            gap = append_decoded(state, code, Placement{gap, placement.leftward});
            gap = true;
        }
        state.gap = gap;  // the spacing after the last code separates it from the next string
    } else if (decoded) {
        // Reversed so that a leftward string appended at the back reads in order.
        if (placement.leftward) std::ranges::reverse(chars);
        state.gap = append_decoded(state, chars, placement);
    } else {
        if (placement.gap) {
            // Undecoded text gets a plain space for a gap, except at the very start or after a
            // space or line break.
            if (const auto last = state.text.last_char(); last && *last != U' ' && *last != U'\n')
                state.text.push_back(U' ');
        }
        state.text.append(chars);
    }
    // Records where the last string with codes started, for the kern-back test in place_string.
    if (codes > 0) state.string_pen = state.pen;
    state.pen += advance;
    // Measured from the run's start, so strings shown without a move widen the run.
    state.run_width = state.pen - state.run_pen;
    state.last_height = state.font_size;
    return {};
}

// --- Text state operators ---

namespace {

// The text matrices moved: the next string shown decides about a break or a space.
void start_line(TextState& state) {
    state.pen = 0.0;
    state.moved = true;
}

PdfResult<void> select_font(TextState& state, std::span<const ContentObject> operands) {
    // Any Tf first selects the unknown font; only a name found in the table selects a real entry,
    // and other operand kinds (besides arrays and dictionaries, which fail) keep the unknown one.
    state.selection = FontSelection{FontSelection::Kind::UnknownFont, 0};
    if (operands.empty()) return {};
    const ContentObject& first = operands.front();
    if (first.kind() == ContentKind::Array || first.kind() == ContentKind::Dictionary) {
        return std::unexpected(other_error("unhashable font name"));
    }
    const auto* name = first.get<ContentName>();
    if (name == nullptr) return {};
    // The name's bytes carry a leading slash that table names lack, so it is dropped.
    if (const auto index = state.fonts->find(std::string_view(name->bytes).substr(1))) {
        state.selection = FontSelection{FontSelection::Kind::FontIndex, *index};
    }
    return {};
}

}  // namespace

PdfResult<void> text_operator(TextState& state, std::string_view op,
                              std::span<const ContentObject> operands) {
    if (op == "q") {
        // Beyond kMaxSavedStates a q saves nothing and is only counted, so the matching Q undoes
        // nothing. Example: with a cap of 2, q q q saves two states and the first Q only lowers
        // the count. The text matrix is not saved.
        if (state.saved_states.size() < kMaxSavedStates) {
            state.saved_states.push_back(SavedState{state.cm, state.selection, state.font_size,
                                                    state.leading, state.char_spacing,
                                                    state.word_spacing, state.horizontal_scale});
        } else {
            ++state.unsaved_pushes;
        }
    } else if (op == "Q") {
        if (state.unsaved_pushes > 0) {
            --state.unsaved_pushes;
        } else if (state.saved_states.empty()) {
            // A Q with nothing saved resets only the CTM.
            state.cm = Matrix{};
        } else {
            const SavedState saved = state.saved_states.back();
            state.saved_states.pop_back();
            state.cm = saved.cm;
            state.selection = saved.selection;
            state.font_size = saved.font_size;
            state.leading = saved.leading;
            state.char_spacing = saved.char_spacing;
            state.word_spacing = saved.word_spacing;
            state.horizontal_scale = saved.horizontal_scale;
        }
        // The CTM may have changed, so the next string tests its position again.
        state.moved = true;
    } else if (op == "BT") {
        // BT starts at the identity text matrix with the pen at 0, and writes out the previous
        // block's pending run.
        state.tm = Matrix{};
        start_line(state);
        state.text.flush();
    } else if (op == "ET") {
        state.text.flush();
    } else if (op == "cm") {
        state.text.flush();
        const auto m = matrix_operands(operands);
        // The new matrix goes before the old CTM; operands that do not form a matrix reset the CTM
        // to the identity.
        state.cm = m ? matrix_product(*m, state.cm) : Matrix{};
        state.moved = true;
    } else if (op == "TL") {
        double leading = 0.0;
        if (!operands.empty()) {
            auto value = require_number(operands[0]);
            if (!value) return std::unexpected(std::move(value.error()));
            leading = *value;
        }
        // TL with no operands sets a leading of 0.
        state.leading = leading;
    } else if (op == "Td") {
        double tx = 0.0;
        double ty = 0.0;
        if (!operands.empty()) {
            auto value = require_number(operands[0]);
            if (!value) return std::unexpected(std::move(value.error()));
            tx = *value;
        }
        if (operands.size() >= 2) {
            auto value = require_number(operands[1]);
            if (!value) return std::unexpected(std::move(value.error()));
            ty = *value;
        }
        Matrix& tm = state.tm;
        // Moves the line origin by (tx, ty) in the line matrix's own axes; missing operands count
        // as 0. Example: a = 2 and Td 10 0 give e += 20.
        tm.e += tx * tm.a + ty * tm.c;
        tm.f += tx * tm.b + ty * tm.d;
        start_line(state);
    } else if (op == "Tf") {
        if (!state.text.pending_empty()) state.text.flush();
        if (auto selected = select_font(state, operands); !selected) return selected;
        // Half the map's space width; a size that does not convert leaves the old font size in
        // place.
        state.space_advance = 0.5 * state.current_map().space_width;
        if (operands.size() >= 2) {
            if (const auto size = operand_to_number(operands[1])) state.font_size = *size;
        }
    } else if (op == "Tj") {
        return show_string(state, operands);
    } else if (op == "Tm") {
        // Tm replaces the text matrix outright, or sets the identity when its operands do not form
        // a matrix.
        state.tm = matrix_operands(operands).value_or(Matrix{});
        start_line(state);
    } else if (op == "Tc") {
        // Not checked: a producer's stray operand here never mattered to the text.
        if (!operands.empty()) {
            if (const auto value = operand_to_number(operands[0])) state.char_spacing = *value;
        }
    } else if (op == "Tw" || op == "Tz") {
        if (!operands.empty()) {
            auto value = require_number(operands[0]);
            if (!value) return std::unexpected(std::move(value.error()));
            if (op == "Tw") {
                state.word_spacing = *value;
            } else {
                // Tz is a percentage: 100 gives a scale of 1.0.
                state.horizontal_scale = *value / 100.0;
            }
        }
    } else if (op == "T*") {
        // Moves down one leading along the line's y axis. Example: the identity matrix with TL 14
        // gives f -= 14.
        state.tm.e -= state.tm.c * state.leading;
        state.tm.f -= state.tm.d * state.leading;
        start_line(state);
    }
    // Operators not handled above are ignored.
    return {};
}

// --- Inline images ---

namespace {

void skip_content_white(ByteCursor& cursor) {
    while (!cursor.at_end() && is_content_white(cursor.data[cursor.pos])) ++cursor.pos;
}

// Only these settings are ever looked at; the others are read and dropped, so that a long list
// of settings costs no memory.
bool is_used_setting(std::string_view key) {
    return key == "/F" || key == "/Filter" || key == "/CS" || key == "/BPC" || key == "/W" ||
           key == "/H";
}

std::string_view name_bytes(const ContentObject* object) {
    // Empty for a null pointer or a non-name, so settings lookups treat both as unnamed.
    const auto* name = object == nullptr ? nullptr : object->get<ContentName>();
    return name == nullptr ? std::string_view() : std::string_view(name->bytes);
}

PdfResult<void> hex_image_end(ByteCursor& cursor) {
    const std::string_view data = cursor.data;
    while (true) {
        // Each round skips whitespace, then looks in a window of 1 + kScanWindow bytes.
        skip_content_white(cursor);
        if (cursor.at_end()) return std::unexpected(read_error(kUnexpectedEnd));
        const size_t start = cursor.pos;
        const std::string_view window = data.substr(start, 1 + kScanWindow);
        // By default the cursor moves past the whole window; a match below sets it more precisely.
        cursor.pos = start + window.size();
        // '>' is looked for first, so it wins over an EI earlier in the same window; the cursor
        // then stands right after it.
        if (const size_t gt = window.find('>'); gt != std::string_view::npos) {
            cursor.pos = start + gt + 1;
            break;
        }
        if (const size_t ei = window.find("EI"); ei != std::string_view::npos) {
            size_t end = ei;
            while (end > 0 && is_content_white(window[end - 1])) --end;
            cursor.pos = start + end;
            break;
        }
        // Two bytes or fewer with no match means the data ended without a marker.
        if (window.size() <= 2) return std::unexpected(read_error(kUnexpectedEnd));
        cursor.pos -= 2;  // an "EI" split between two windows is found in the next
    }
    if (!expect_ei(cursor)) return std::unexpected(read_error("EI stream not found."));
    return {};
}

// Skips W x H pixels of raw samples when the settings give their size, else scans for EI.
PdfResult<void> sized_image_end(ByteCursor& cursor, const InlineSettings& settings) {
    // RGB and CMYK spaces count 3 or 4 bytes per pixel whatever /BPC says.
    const std::string_view colour_space =
        name_bytes(inline_image_filter(dict_lookup(settings, "/CS")));
    double pixel_bytes = 0.0;
    if (colour_space.find("RGB") != std::string_view::npos) {
        pixel_bytes = 3;
    } else if (colour_space.find("CMYK") != std::string_view::npos) {
        pixel_bytes = 4;
    } else {
        double bits = -1;
        if (const ContentObject* bpc = dict_lookup(settings, "/BPC")) {
            if (const auto* i = bpc->get<int64_t>()) {
                bits = static_cast<double>(*i);
            } else if (const auto* r = bpc->get<double>()) {
                bits = *r;
            } else {
                return find_image_end_default(cursor);
            }
        } else if (colour_space == "/I" || colour_space == "/G" || colour_space == "/Indexed" ||
                   colour_space == "/DeviceGray") {
            // Without /BPC, gray and indexed spaces are taken at 8 bits; other spaces leave bits
            // at -1 and go to the default scan.
            bits = 8;
        }
        if (!(bits > 0)) return find_image_end_default(cursor);
        // Bits become a fractional byte count. Example: 1 bit and /W 10 give ceil(1.25) = 2 bytes
        // a row; RGB with /W 10 /H 4 gives 30 * 4 = 120 bytes.
        pixel_bytes = bits / 8;
    }
    const ContentObject* w = dict_lookup(settings, "/W");
    const ContentObject* h = dict_lookup(settings, "/H");
    const auto* width = w == nullptr ? nullptr : w->get<int64_t>();
    const auto* height = h == nullptr ? nullptr : h->get<int64_t>();
    if (width == nullptr || height == nullptr) return find_image_end_default(cursor);

    const size_t left = cursor.remaining();
    size_t skip = left;
    const double row = std::ceil(static_cast<double>(*width) * pixel_bytes);
    // In 64-bit integers: NaN counts as 0, and a negative or overflowing count skips it all.
    int64_t row_bytes = 0;
    if (std::isnan(row)) {
        row_bytes = 0;
    } else if (row >= 9.2233720368547758e18) {
        row_bytes = INT64_MAX;
    } else if (row <= -9.2233720368547758e18) {
        row_bytes = INT64_MIN;
    } else {
        row_bytes = static_cast<int64_t>(row);
    }
    int64_t total = 0;
    // A negative or overflowing product leaves skip at all remaining bytes; the skip never passes
    // the end.
    if (!__builtin_mul_overflow(row_bytes, *height, &total) && total >= 0) {
        skip = std::min(static_cast<size_t>(total), left);
    }
    cursor.pos += skip;
    skip_content_white(cursor);
    // Whitespace that runs to the end leaves the cursor on the last byte, not past it.
    if (cursor.at_end() && !cursor.data.empty()) cursor.pos = cursor.data.size() - 1;
    return {};
}

// The three bytes at the cursor close the image: "EI" and a blank, or "EI" at the very end.
bool ei_follows(ByteCursor& cursor) {
    const std::string_view bytes = read_bytes(cursor, 3);
    // Steps back over the blank so the cursor rests just after "EI"; at the very end it stays
    // where read_bytes left it.
    if (bytes.size() == 3) --cursor.pos;
    return is_ei_marker(bytes);
}

}  // namespace

PdfResult<void> read_inline_image(ByteCursor& cursor) {
    InlineSettings settings;
    size_t data_start = 0;
    while (true) {
        skip_content_white(cursor);
        if (cursor.at_end()) return std::unexpected(read_error(kUnexpectedEnd));
        if (cursor.data[cursor.pos] == 'I') {
            // Reads "ID" and the one byte after it; the image data begins right there.
            const std::string_view id = read_bytes(cursor, 3);
            if (id.size() < 2 || !id.starts_with("ID")) {
                return std::unexpected(other_error("inline image without ID"));
            }
            data_start = cursor.pos;
            break;
        }
        auto key = read_content_object(cursor);
        if (!key) return std::unexpected(std::move(key.error()));
        skip_content_white(cursor);
        auto value = read_content_object(cursor);
        if (!value) return std::unexpected(std::move(value.error()));
        const std::string_view key_name = name_bytes(&*key);
        // Only the settings that decide the end are kept, and a repeated key replaces the earlier
        // value.
        if (!is_used_setting(key_name)) continue;
        auto same = std::ranges::find_if(
            settings, [&](const auto& entry) { return name_bytes(&entry.first) == key_name; });
        if (same != settings.end()) {
            same->second = std::move(*value);
        } else {
            settings.emplace_back(std::move(*key), std::move(*value));
        }
    }

    const ContentObject* filter_setting = dict_lookup(settings, "/F");
    // /F is preferred over /Filter.
    if (filter_setting == nullptr) filter_setting = dict_lookup(settings, "/Filter");
    const ContentObject* filter = inline_image_filter(filter_setting);
    // A name's text and its bytes hold the same ASCII words, so the tests read the bytes.
    const auto* filter_name = filter == nullptr ? nullptr : filter->get<ContentName>();
    const std::string_view filter_text =
        filter_name == nullptr ? std::string_view("not set") : std::string_view(filter_name->bytes);
    const auto contains = [&](std::string_view word) {
        return filter_text.find(word) != std::string_view::npos;
    };
    PdfResult<void> found;
    // Substring tests match both the short and full filter names, taken in this order.
    if (contains("AHx") || contains("ASCIIHexDecode")) {
        found = hex_image_end(cursor);
    } else if (contains("A85") || contains("ASCII85Decode")) {
        found = find_image_end_ascii85(cursor);
    } else if (contains("RL") || contains("RunLengthDecode")) {
        found = find_image_end_runlength(cursor);
    } else if (contains("DCT")) {
        found = find_image_end_jpeg(cursor);
    } else if (filter_text == "not set") {
        found = sized_image_end(cursor, settings);
    } else {
        found = find_image_end_default(cursor);
    }
    if (!found) return found;
    // The guess is accepted only when EI and a blank (or the end) follow it.
    if (ei_follows(cursor)) return {};
    // The first guess was wrong: scan the data from its start for a plausible EI.
    cursor.pos = data_start;
    // The fallback restarts at data_start and uses the default scan; failing that too ends the
    // walk with an error.
    if (auto scanned = find_image_end_default(cursor); !scanned) return scanned;
    if (ei_follows(cursor)) return {};
    return std::unexpected(read_error("Could not extract inline image"));
}

// --- The page walk ---

namespace {

// The value of TD's second operand negated, for its leading.
PdfResult<ContentObject> negate_operand(const ContentObject& operand) {
    if (const auto* i = operand.get<int64_t>()) {
        // Negating INT64_MIN would overflow int64, so it becomes a double instead.
        if (*i == INT64_MIN) return ContentObject{-static_cast<double>(*i)};
        return ContentObject{-*i};
    }
    if (const auto* r = operand.get<double>()) return ContentObject{-*r};
    return std::unexpected(other_error("bad operand type for unary -"));
}

// Everything one content stream's walk needs. The pointers may be null when content_text is called
// without a document, and then Do draws nothing.
struct Walk {
    const Document* document;
    const ResourceInfo* resources;
    FormWalkState* forms;
    TextState state;
};

PdfResult<void> show_item(Walk& walk, const ContentObject& item, double gap) {
    // Strings, names and text show through Tj; numbers are kerns; anything else in a TJ array is
    // skipped.
    switch (item.kind()) {
        case ContentKind::Name:
        case ContentKind::String:
        case ContentKind::Text:
            return text_operator(walk.state, "Tj", std::span(&item, 1));
        case ContentKind::Integer:
        case ContentKind::Real: {
            // A number moves the pen back by thousandths of the font size; a move to the right
            // of at least the gap limit is a word gap, a kern to the left never is.
            TextState& state = walk.state;
            const double v = operand_to_number(item).value_or(0.0);
            const double move = -v * state.font_size / 1000.0 * state.horizontal_scale;
            // A move that is not finite is ignored, so the pen stays finite.
            if (std::isfinite(move)) state.pen += move;
            // Written negated so that NaN counts as no gap. Example: space_advance 125 gives a gap
            // limit of 118.75, so an item of -200 marks a gap and 100 (a kern left) never does.
            if (!(-v >= gap)) return {};
            // No gap is marked with nothing pending or after a space.
            if (state.text.pending_empty() || state.text.last_char() == U' ') return {};
            state.gap = true;
            return {};
        }
        default:
            return {};
    }
}

PdfResult<void> show_each(Walk& walk, std::span<const ContentObject> operands) {
    if (operands.empty()) return {};
    // The gap limit is in thousandths of the font size, like the TJ numbers it is compared with.
    const double gap = 0.95 * walk.state.space_advance;
    const ContentObject& first = operands.front();
    const auto each_char = [&](std::u32string_view chars) -> PdfResult<void> {
        for (char32_t c : chars) {
            if (auto shown = show_item(walk, ContentObject{ContentText{std::u32string(1, c)}}, gap);
                !shown) {
                return shown;
            }
        }
        return {};
    };
    if (const auto* s = first.get<ContentString>()) {
        // A string operand is taken byte by byte as numbers, so its bytes move the pen as kerns
        // and show nothing.
        for (char b : s->bytes) {
            const ContentObject code{int64_t{static_cast<unsigned char>(b)}};
            if (auto shown = show_item(walk, code, gap); !shown) return shown;
        }
        return {};
    }
    // Names and text show one character at a time through Tj; dictionaries below show each key as
    // a name.
    if (const auto* name = first.get<ContentName>()) return each_char(bytes_to_text(name->bytes));
    if (const auto* t = first.get<ContentText>()) return each_char(t->chars);
    if (const auto* array = first.get<ContentArray>()) {
        for (const auto& item : array->items) {
            if (auto shown = show_item(walk, item, gap); !shown) return shown;
        }
        return {};
    }
    if (const auto* dict = first.get<ContentDict>()) {
        for (const auto& entry : dict->entries) {
            if (auto shown = show_item(walk, ContentObject{ContentName{entry.key}}, gap); !shown) {
                return shown;
            }
        }
        return {};
    }
    return std::unexpected(other_error("TJ operand is not iterable"));
}

// Declared ahead because Do recurses: draw_xobject calls it, and it walks the form's content
// through walk_text.
PdfResult<std::optional<CappedText>> form_xobject_text(const Document& document,
                                                       const ResourceInfo& resources,
                                                       const ContentObject* name_operand,
                                                       FormWalkState& walk);

PdfResult<void> draw_xobject(Walk& walk, std::vector<ContentObject>& operands) {
    TextBuffers& text = walk.state.text;
    text.flush();
    // Any Do ends the output with a line break, unless the output is empty or already ends in one,
    // even when nothing gets drawn.
    if (!text.output_empty() && text.output_last() != U'\n') text.output_push_back(U'\n');
    if (walk.document == nullptr || walk.resources == nullptr || walk.forms == nullptr) {
        return {};  // nothing to draw from: the failure would be dropped anyway
    }
    // Only the name is needed; the other operands are let go before the form is walked.
    std::optional<ContentObject> name;
    if (!operands.empty()) name = std::move(operands.front());
    operands.clear();
    const auto form =
        form_xobject_text(*walk.document, *walk.resources, name ? &*name : nullptr, *walk.forms);
    // A form that fails, or draws no text, adds nothing and is otherwise ignored.
    if (form && *form) text.output_append(**form);
    // Only an error that stopped the whole walk is passed on, which ends this stream and every
    // stream above it.
    if (walk.forms->stopped) return std::unexpected(*walk.forms->stopped);
    return {};
}

PdfResult<void> apply_operation(Walk& walk, std::string_view op,
                                std::vector<ContentObject>& operands, size_t count) {
    const std::span<const ContentObject> args(operands);
    TextState& state = walk.state;
    // ' is T* then Tj with the same operands.
    if (op == "'") {
        if (auto moved = text_operator(state, "T*", {}); !moved) return moved;
        return text_operator(state, "Tj", args);
    }
    // " needs three operands read (count counts the dropped ones too); with fewer it falls through
    // to text_operator, which ignores it.
    if (op == "\"" && count >= 3) {
        if (auto spaced = text_operator(state, "Tw", args.first(1)); !spaced) return spaced;
        if (auto spaced = text_operator(state, "Tc", args.subspan(1, 1)); !spaced) return spaced;
        if (auto moved = text_operator(state, "T*", {}); !moved) return moved;
        return text_operator(state, "Tj", args.subspan(2));
    }
    // TD sets the leading to -ty before moving. Example: TD 0 -14 sets TL 14, then Td 0 -14. With
    // fewer than two operands it falls through and is ignored.
    if (op == "TD" && count >= 2) {
        auto negated = negate_operand(args[1]);
        if (!negated) return std::unexpected(std::move(negated.error()));
        if (auto led = text_operator(state, "TL", std::span(&*negated, 1)); !led) return led;
        return text_operator(state, "Td", args);
    }
    if (op == "TJ") return show_each(walk, args);
    if (op == "Do") return draw_xobject(walk, operands);
    return text_operator(state, op, args);
}

bool starts_operator(char c) {
    // Letters and both quote characters start an operator token; everything else but '%' and
    // whitespace starts an operand.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '"' || c == '\'';
}

}  // namespace

PdfResult<CappedText> content_text(const Document* document, const ResourceInfo* resources,
                                   std::shared_ptr<const FontTable> fonts, std::string_view content,
                                   FormWalkState* walk_state) {
    // Without fonts an empty table is used, so any Tf selects the unknown font map.
    if (!fonts) fonts = std::make_shared<const FontTable>();
    Walk walk{document, resources, walk_state, TextState(std::move(fonts))};
    ByteCursor cursor{content};
    std::vector<ContentObject> operands;
    size_t count = 0;  // operands read since the last operator, kept or not
    while (true) {
        skip_content_white(cursor);
        if (cursor.at_end()) break;
        const char c = cursor.data[cursor.pos];
        if (starts_operator(c)) {
            auto token = read_token(cursor, kOperatorTokenCap);
            if (!token) return std::unexpected(std::move(token.error()));
            if (*token == "BI") {
                // An inline image must not follow operands; its data is skipped unread.
                if (count > 0) return std::unexpected(other_error("operands before inline image"));
                if (auto image = read_inline_image(cursor); !image) {
                    return std::unexpected(std::move(image.error()));
                }
                continue;  // the image shows nothing
            }
            if (auto applied = apply_operation(walk, *token, operands, count); !applied) {
                return std::unexpected(std::move(applied.error()));
            }
            // Operands are dropped after every operator, handled or not.
            operands.clear();
            count = 0;
        } else if (c == '%') {
            // A comment runs up to and including the first CR or LF.
            while (!cursor.at_end()) {
                const char b = cursor.data[cursor.pos++];
                if (b == '\n' || b == '\r') break;
            }
        } else {
            auto operand = read_content_object(cursor);
            if (!operand) return std::unexpected(std::move(operand.error()));
            // Operands beyond kKeptOperands are read, so the cursor advances, and counted, but not
            // kept.
            if (operands.size() < kKeptOperands) operands.push_back(std::move(*operand));
            ++count;
        }
    }
    // take flushes the last pending run into the result.
    return walk.state.text.take();
}

// --- What a page walk reads once ---

struct ResourceInfo {
    // Set when the resources dictionary has no entries; walk_text then returns empty text.
    bool empty = false;
    // The font table or the error from reading it; the error surfaces only when content is walked
    // with these resources.
    PdfResult<std::shared_ptr<const FontTable>> fonts = std::make_shared<const FontTable>();
    // Whether /XObject was missing, not a dictionary, or a dictionary; form_xobject_text turns the
    // first two into errors at Do.
    enum class XObjects : uint8_t { Absent, NotDictionary, Present };
    XObjects xobjects = XObjects::Absent;
    std::unordered_map<std::string, Object> xobject_entries;  // as stored, by name
};

namespace {

// Decoded content with the memory it holds, charged until the content is dropped.
struct DecodedContent {
    std::string bytes;
    MemoryCharge charge;
};

}  // namespace

// Results keyed by the identity of the object they were read from. The objects are pinned, so
// that no identity is reused while the walk lasts.
struct WalkCache {
    // Keyed by stream identity; only content that fit kept_room is held here.
    std::unordered_map<std::uintptr_t, std::shared_ptr<const DecodedContent>> decoded;
    // Copies of every keyed object, kept so their identities stay in use for the rest of the walk.
    std::vector<Object> pinned;
    // Each dictionary on a /Parent chain maps to the chain's result, errors included.
    std::unordered_map<std::uintptr_t, PdfResult<std::optional<Dictionary>>> resources_of;
    std::unordered_map<std::uintptr_t, std::shared_ptr<const ResourceInfo>> info_of;
    // Keyed by the font resources object; a failed table is cached as its error.
    std::unordered_map<std::uintptr_t, PdfResult<std::shared_ptr<const FontTable>>> fonts_of;
    // The first error of each font dictionary or stream, given again at once on later tables that
    // name it.
    std::unordered_map<std::uintptr_t, PdfError> failed_fonts;
    // Decode failures other than exhausted work, which stop the walk instead.
    std::unordered_map<std::uintptr_t, PdfError> failed_streams;
};

// Starts both budgets from limits and an empty cache.
FormWalkState::FormWalkState(const Document& document, WalkLimits limits)
    : decode_work{limits.decode_work, 0},
      kept_room(limits.kept_content),
      fonts(document),
      cache(std::make_unique<WalkCache>()) {}
// Defined here, where WalkCache is a complete type, as std::unique_ptr needs for destroying it.
FormWalkState::FormWalkState(FormWalkState&&) noexcept = default;
FormWalkState::~FormWalkState() = default;

namespace {

PdfError stop_walk(FormWalkState& walk, PdfError error) {
    // Later calls to decode_counted and draw_xobject check stopped and return this error at once.
    walk.stopped = error;
    return error;
}

// decode_stream, with its input charged to the page's decoding work and its output counted
// against the page's content budget at every use. A stream decodes once per walk: its bytes are
// kept while they fit the room for kept content, and a failure is remembered.
PdfResult<std::shared_ptr<const DecodedContent>> decode_counted(const Document& document,
                                                                const Object& stream,
                                                                FormWalkState& walk) {
    if (walk.stopped) return std::unexpected(*walk.stopped);
    WalkCache& cache = *walk.cache;
    const std::uintptr_t key = stream.identity();
    std::shared_ptr<const DecodedContent> decoded;
    // A cached stream is not decoded again, but its size is still counted below at every use.
    if (const auto it = cache.decoded.find(key); it != cache.decoded.end()) {
        decoded = it->second;
    } else {
        if (const auto failed = cache.failed_streams.find(key);
            failed != cache.failed_streams.end()) {
            return std::unexpected(failed->second);
        }
        auto fresh =
            std::make_shared<DecodedContent>(DecodedContent{{}, MemoryCharge(document.memory())});
        // Counts actual decodes only; cache hits do not add to it.
        ++walk.streams_decoded;
        auto data = decode_stream(
            document, stream, DecodeLimits{.work = &walk.decode_work, .charge = &fresh->charge});
        if (!data) {
            // Exhausted work stops the whole walk and is not remembered as a failure of this
            // stream.
            if (data.error().message == kWorkExhausted) {
                return std::unexpected(stop_walk(walk, std::move(data.error())));
            }
            cache.pinned.push_back(stream);
            cache.failed_streams.emplace(key, data.error());
            return std::unexpected(std::move(data.error()));
        }
        fresh->bytes = std::move(*data);
        // Kept only while kept_room lasts, and that room shrinks by each kept stream. Larger
        // content is used once and freed when its last holder drops it.
        if (fresh->bytes.size() <= walk.kept_room) {
            walk.kept_room -= fresh->bytes.size();
            cache.pinned.push_back(stream);
            cache.decoded.emplace(key, fresh);
        }
        decoded = std::move(fresh);
    }
    // Counted at every use, so a 1 MB form drawn three times counts 3 MB against
    // kPageContentBudget.
    walk.content_bytes += decoded->bytes.size();
    if (walk.content_bytes > kPageContentBudget) {
        return std::unexpected(stop_walk(walk, limit_error(kContentTooLong)));
    }
    return decoded;
}

// The resources of a page (inherited through /Parent) or of a form. The answer for every
// dictionary on the way is remembered: it is the same whichever of them the lookup starts at.
PdfResult<std::optional<Dictionary>> find_resources(const Document& document,
                                                    const Dictionary& start, WalkCache& cache) {
    std::vector<Dictionary> chain;
    std::unordered_set<std::uintptr_t> visited;
    PdfResult<std::optional<Dictionary>> result = std::optional<Dictionary>();
    Dictionary dict = start;
    while (true) {
        // A dictionary already seen on an earlier chain gives that chain's answer.
        if (const auto known = cache.resources_of.find(dict.identity());
            known != cache.resources_of.end()) {
            result = known->second;
            break;
        }
        // A dictionary met twice on one chain is a cycle, and the cycle error is cached too.
        if (!visited.insert(dict.identity()).second) {
            result = std::unexpected(limit_error("Detected cycle in /Parent hierarchy"));
            break;
        }
        chain.push_back(dict);
        if (const auto resources = dict.find("Resources")) {
            result = resolve_reference(document, *resources).dictionary();
            break;
        }
        const auto parent = dict.find("Parent");
        // A chain that ends with no /Resources gives an empty optional.
        if (!parent) break;
        const auto next = resolve_reference(document, *parent).dictionary_or_stream_dictionary();
        if (!next) {
            result = std::unexpected(other_error("parent is not a dictionary"));
            break;
        }
        dict = *next;
    }
    for (const Dictionary& seen : chain) {
        cache.pinned.push_back(seen.object());
        // Every dictionary visited shares the one result, so a later lookup from any of them stops
        // at the first.
        cache.resources_of.emplace(seen.identity(), result);
    }
    return result;
}

PdfResult<std::shared_ptr<const FontTable>> read_font_table(const Document& document,
                                                            const Object& font_resources,
                                                            FormWalkState& walk) {
    WalkCache& cache = *walk.cache;
    std::vector<FontEntry> fonts;
    // font_table only calls this for dictionaries and streams, so the dereference has a value.
    for (auto& [name, value] : font_resources.dictionary_or_stream_dictionary()->entries()) {
        // A font that failed once fails again at once, whichever resources name it.
        const Object font = resolve_reference(document, value);
        if (const auto failed = cache.failed_fonts.find(font.identity());
            failed != cache.failed_fonts.end() && (font.is_dictionary() || font.is_stream())) {
            // One failed font fails the whole table.
            return std::unexpected(failed->second);
        }
        auto map = walk.fonts.map_for(value);
        if (!map) {
            // Only dictionary and stream fonts are remembered, keyed by their identity.
            if (font.is_dictionary() || font.is_stream()) {
                cache.pinned.push_back(font);
                cache.failed_fonts.emplace(font.identity(), map.error());
            }
            return std::unexpected(std::move(map.error()));
        }
        // An entry without a map is left out; the order of the rest is kept, so find returns the
        // first name among them.
        if (*map) fonts.push_back(FontEntry{std::move(name), std::move(*map)});
    }
    return std::make_shared<const FontTable>(std::move(fonts));
}

// The font table of a resources dictionary: its /Font entries in order, unusable fonts left out.
PdfResult<std::shared_ptr<const FontTable>> font_table(const Document& document,
                                                       const Dictionary& resources,
                                                       FormWalkState& walk) {
    const auto entry = resources.find("Font");
    // No /Font entry, or one that is a name, string or array, gives an empty table; other kinds
    // are an error that is not cached.
    if (!entry) return std::make_shared<const FontTable>();
    const Object font_resources = resolve_reference(document, *entry);
    switch (font_resources.kind()) {
        case ObjectKind::Name:
        case ObjectKind::String:
        case ObjectKind::Array:
            return std::make_shared<const FontTable>();
        case ObjectKind::Dictionary:
        case ObjectKind::Stream:
            break;
        default:
            return std::unexpected(other_error("font resources are not iterable"));
    }
    WalkCache& cache = *walk.cache;
    if (const auto known = cache.fonts_of.find(font_resources.identity());
        known != cache.fonts_of.end()) {
        return known->second;
    }
    auto table = read_font_table(document, font_resources, walk);
    cache.pinned.push_back(font_resources);
    cache.fonts_of.emplace(font_resources.identity(), table);
    return table;
}

std::shared_ptr<const ResourceInfo> resource_info(const Document& document,
                                                  const Dictionary& resources,
                                                  FormWalkState& walk) {
    WalkCache& cache = *walk.cache;
    // Built once per resources dictionary and shared by every content that uses it.
    if (const auto known = cache.info_of.find(resources.identity()); known != cache.info_of.end()) {
        return known->second;
    }
    auto info = std::make_shared<ResourceInfo>();
    info->empty = resources.size() == 0;
    if (!info->empty) {
        // A font error is stored in the info, not returned, so resources without text still walk.
        info->fonts = font_table(document, resources, walk);
        if (const auto entry = resources.find("XObject")) {
            const auto xobjects = resolve_reference(document, *entry).dictionary();
            if (!xobjects) {
                info->xobjects = ResourceInfo::XObjects::NotDictionary;
            } else {
                info->xobjects = ResourceInfo::XObjects::Present;
                for (auto& [name, value] : xobjects->entries()) {
                    // Entries are stored as read, references unresolved, so form_xobject_text can
                    // key forms by their reference.
                    info->xobject_entries.try_emplace(std::move(name), std::move(value));
                }
            }
        }
    }
    cache.pinned.push_back(resources.object());
    cache.info_of.emplace(resources.identity(), info);
    return info;
}

// The joined data of a page's /Contents: one stream, or the streams of an array with a line feed
// after each part; nullptr when there is no content.
PdfResult<std::shared_ptr<const DecodedContent>> page_contents(const Document& document,
                                                               const Dictionary& page,
                                                               FormWalkState& walk) {
    const auto entry = page.find("Contents");
    if (!entry) return nullptr;
    const Object contents = resolve_reference(document, *entry);
    if (contents.is_stream()) return decode_counted(document, contents, walk);
    if (!contents.is_array()) return nullptr;
    // Too many parts is an error before any of them is decoded.
    if (contents.array_size() > MAX_CONTENT_PARTS) {
        return std::unexpected(limit_error("Array-based stream has too many elements"));
    }
    DecodedContent joined{{}, MemoryCharge(document.memory())};
    std::string& bytes = joined.bytes;
    for (size_t i = 0; i < contents.array_size(); ++i) {
        const Object part = resolve_reference(document, contents.array_item(i));
        // Null parts are skipped; other kinds that are not streams add no bytes but still get the
        // line feed check below.
        if (part.is_null()) continue;
        if (part.is_stream()) {
            auto data = decode_counted(document, part, walk);
            if (!data) return std::unexpected(std::move(data.error()));
            const std::string& part_bytes = (*data)->bytes;
            // The joined size must stay within MAX_CONTENT_BYTES, and the capacity grows to one
            // more byte for the line feed, charged to the joined content.
            if (bytes.size() + part_bytes.size() > MAX_CONTENT_BYTES ||
                !grow_charged(bytes, bytes.size() + part_bytes.size() + 1, MAX_CONTENT_BYTES + 1,
                              joined.charge)) {
                return std::unexpected(limit_error(kContentTooLong));
            }
            bytes += part_bytes;
        }
        // A line feed ends each part so tokens at the seams do not merge. Example: parts "BT" and
        // "ET" give "BT\nET\n".
        if (!bytes.empty() && bytes.back() != '\n') bytes += '\n';
    }
    return std::make_shared<const DecodedContent>(std::move(joined));
}

// A page, or a form; a form without /Resources of its own uses `inherited`, the resources of
// the content that draws it.
PdfResult<CappedText> walk_text(const Document& document, const Dictionary& dict,
                                const std::optional<Object>& stream, FormWalkState& walk,
                                const ResourceInfo* inherited) {
    std::shared_ptr<const ResourceInfo> info;
    // A form without /Resources of its own uses the drawing content's resources; empty ones mean
    // no text.
    if (stream && inherited != nullptr && !dict.find("Resources")) {
        if (inherited->empty) return CappedText{};
    } else {
        // Pages, and forms with /Resources or with nothing to inherit, look up their own through
        // the /Parent chain.
        auto resources = find_resources(document, dict, *walk.cache);
        if (!resources) return std::unexpected(std::move(resources.error()));
        if (!*resources) return CappedText{};
        info = resource_info(document, **resources, walk);
        if (info->empty) return CappedText{};
    }
    const ResourceInfo& used = info ? *info : *inherited;
    // A font table that failed to read fails the walk only here, where text is shown with it.
    if (!used.fonts) return std::unexpected(used.fonts.error());

    auto content =
        stream ? decode_counted(document, *stream, walk) : page_contents(document, dict, walk);
    if (!content) return std::unexpected(std::move(content.error()));
    if (!*content) return CappedText{};
    // The walk state goes along, so Do in this content can recurse with these resources.
    return content_text(&document, &used, *used.fonts, (*content)->bytes, &walk);
}

PdfResult<std::optional<CappedText>> form_xobject_text(const Document& document,
                                                       const ResourceInfo& resources,
                                                       const ContentObject* name_operand,
                                                       FormWalkState& walk) {
    switch (resources.xobjects) {
        case ResourceInfo::XObjects::Absent:
            return std::unexpected(other_error("KeyError: /XObject"));
        case ResourceInfo::XObjects::NotDictionary:
            return std::unexpected(other_error("XObject resources are not a dictionary"));
        case ResourceInfo::XObjects::Present:
            break;
    }
    const auto* name = name_operand == nullptr ? nullptr : name_operand->get<ContentName>();
    if (name == nullptr) return std::unexpected(other_error("Do without a name"));
    const auto stored =
        resources.xobject_entries.find(std::string(std::string_view(name->bytes).substr(1)));
    if (stored == resources.xobject_entries.end()) return std::unexpected(other_error("KeyError"));
    // Forms named by reference are keyed by their identifier; direct ones by their identity,
    // with the top bit set so the two never meet.
    uint64_t key = 0;
    if (const auto id = stored->second.reference()) {
        key = id->key();
    } else {
        key = (uint64_t{1} << 63) | stored->second.identity();
    }
    const Object form = resolve_reference(document, stored->second);
    if (!form.is_stream()) return std::unexpected(other_error("XObject is not a stream"));
    const Dictionary form_dict = *form.stream_dictionary();
    const auto subtype = form_dict.find("Subtype");
    if (!subtype) return std::unexpected(other_error("KeyError: /Subtype"));
    // An image draws no text: nullopt, which draw_xobject ignores without error.
    if (resolve_reference(document, *subtype).is_name("Image")) return std::optional<CappedText>();
    // A form already being walked (a cycle) or one past the per-page limit gives empty text, not
    // an error.
    if (walk.active_forms.contains(key) || walk.forms_entered >= MAX_FORMS_PER_PAGE) {
        return std::optional<CappedText>(CappedText{});
    }
    if (walk.depth >= MAX_FORM_DEPTH) {
        return std::unexpected(other_error("maximum recursion depth exceeded"));
    }
    // forms_entered is never lowered, so MAX_FORMS_PER_PAGE caps forms over the whole walk;
    // active_forms and depth are restored after the inner walk, whether or not it failed.
    ++walk.forms_entered;
    walk.active_forms.insert(key);
    ++walk.depth;
    auto text = walk_text(document, form_dict, form, walk, &resources);
    --walk.depth;
    walk.active_forms.erase(key);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<CappedText>(std::move(*text));
}

}  // namespace

PdfResult<CappedText> page_text(const Document& document, const Dictionary& dict,
                                const std::optional<Object>& stream, FormWalkState& walk) {
    // A page, or a form drawn from the top: no resources to inherit.
    return walk_text(document, dict, stream, walk, nullptr);
}

}  // namespace tessivo::cv::pdf
