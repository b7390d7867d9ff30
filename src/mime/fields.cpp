/*
 * Reads structured MIME header values as Python's e-mail package does. The main value is split off
 * at the first ";", and the parameter list is broken into name/value pairs. RFC 2231 sections such
 * as name*0 and name*1* are regrouped into one value. content_param chains find_header,
 * HeaderText, split_param_pairs, decode_params and unquote. Between decode_params and
 * content_param, every plain value is carried in quoted form, so each path ends with unquote.
 * decode_param_value and content_charset then turn an Rfc2231Param's Latin-1 text into its named
 * charset.
 */
#include "mime/fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "codecs.hpp"
#include "pystr.hpp"

namespace tessivo::mime {
namespace {

using pystr::is_ascii;
using pystr::to_lower;
using pystr::trim_whitespace;

// Backslashes doubled, then a backslash before every double quote, all within double quotes.
std::string quoted(std::string_view text) {
    // Room is reserved for the text and its two quotes. Each escaped character adds one more byte,
    // so a"b becomes "a\"b" and a lone backslash becomes "\\".
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// These are the characters allowed in the base of an RFC 2231 name. A hyphen is not among them, so
// "file-name*" is read as an ordinary parameter.
bool is_ascii_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The value as header_value gives it, without a copy when it is ASCII (as it nearly always is).
class HeaderText {
  public:
    // Non-ASCII bytes are replaced through codecs::decode_ascii_replace, and the view then points
    // into that owned copy.
    explicit HeaderText(std::string_view raw) {
        if (is_ascii(raw)) {
            view_ = raw;
        } else {
            replaced_ = codecs::decode_ascii_replace(raw);
            view_ = replaced_;
        }
    }
    // Copying is deleted because view_ may point into replaced_, and a copy would keep a view into
    // the source's buffer. header_text still returns one by value through guaranteed copy elision.
    // A caller must finish with view() before that temporary ends.
    HeaderText(const HeaderText&) = delete;
    HeaderText& operator=(const HeaderText&) = delete;
    std::string_view view() const { return view_; }

  private:
    std::string replaced_;
    std::string_view view_;
};

HeaderText header_text(const HeaderField& field) {
    return HeaderText(field.value);
}

// base views into the name given to rfc2231_name. number is empty for a bare "name*", or when the
// section number is too large for 64 bits.
struct Rfc2231Name {
    std::string_view base;
    std::optional<uint64_t> number;
};

// "name*", "name*3" or "name*3*", with the name made of ASCII word characters.
std::optional<Rfc2231Name> rfc2231_name(std::string_view name) {
    // Worked cases: "title*" gives base "title" with no number, and "title*2*" gives "title" and
    // 2. "*0", "title", "title*x" and "title*2x" all give none.
    size_t star = name.find('*');
    if (star == 0 || star == std::string_view::npos) return std::nullopt;
    if (!std::all_of(name.begin(), name.begin() + static_cast<ptrdiff_t>(star), is_ascii_word)) {
        return std::nullopt;
    }
    std::string_view rest = name.substr(star + 1);
    if (rest.empty()) return Rfc2231Name{name.substr(0, star), std::nullopt};
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    // After the digits, at most one trailing "*" may follow.
    if (digits != rest.size() && !(digits + 1 == rest.size() && rest[digits] == '*')) {
        return std::nullopt;
    }
    std::optional<uint64_t> number = 0;
    for (char c : rest.substr(0, digits)) {
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // number*10+digit fits in 64 bits exactly when number is at most (UINT64_MAX-digit)/10, so
        // the test comes before the multiply. On overflow the name still counts as RFC 2231, but
        // its piece has no number, and join_group handles it like a bare "name*".
        if (*number > (UINT64_MAX - digit) / 10) {
            number.reset();
            break;
        }
        *number = *number * 10 + digit;
    }
    return Rfc2231Name{name.substr(0, star), number};
}

// One section of a split parameter: its number, its unquoted text, and whether the name ended in
// "*" (percent-encoded, possibly with charset marks).
struct Continuation {
    std::optional<uint64_t> number;
    std::string text;
    bool encoded;
};

// All sections that share a base name, kept in header order.
struct ParamGroup {
    std::string base;
    std::vector<Continuation> pieces;
};

struct DecodedParam {
    std::string name;
    ParamValue value;
};

// Python's email.message._parseparam followed by the name/value split: a ";" inside an
// unfinished quote does not end a piece.
std::vector<std::pair<std::string, std::string>> split_param_pairs(std::string_view v) {
    // Works on the whole header value, so the first pair is the main value (such as "text/plain")
    // with an empty value string. Every pair owns its strings, so the caller's view may end once
    // this returns.
    std::vector<std::pair<std::string, std::string>> pairs;
    // The leading ";" of the algorithm is implicit: the first piece starts at 0.
    size_t start = 0;
    while (true) {
        std::string_view s = v.substr(start);
        size_t end = s.find(';');
        size_t quotes = 0;
        size_t escaped = 0;
        size_t counted = 0;
        // counted carries over between tries, so each byte is counted once. For a="x;y"; b=1, the
        // first ";" follows one quote, so the search moves on to the next ";", which follows two,
        // and the piece is a="x;y". A ";" at offset 0 ends an empty piece at once.
        while (end != std::string_view::npos && end > 0) {
            for (; counted < end; ++counted) {
                if (s[counted] == '"') {
                    ++quotes;
                } else if (s[counted] == '\\' && counted + 1 < end && s[counted + 1] == '"') {
                    ++escaped;
                }
            }
            if ((quotes - escaped) % 2 == 0) break;
            end = s.find(';', end + 1);
        }
        if (end == std::string_view::npos) end = s.size();
        std::string_view piece = s.substr(0, end);
        size_t eq = piece.find('=');
        // A piece without "=" keeps its trimmed text as the name, not lower-cased, with an empty
        // value. A trailing ";" therefore yields one empty pair.
        if (eq == std::string_view::npos) {
            pairs.emplace_back(std::string(trim_whitespace(piece)), std::string());
        } else {
            pairs.emplace_back(to_lower(trim_whitespace(piece.substr(0, eq))),
                               std::string(trim_whitespace(piece.substr(eq + 1))));
        }
        // start moves past the ";" that ended the piece.
        if (end == s.size()) break;
        start += end + 1;
    }
    return pairs;
}

// pieces is taken by value because it is filtered, renumbered and sorted here. extended reports
// whether any section was encoded.
std::string join_group(std::vector<Continuation> pieces, bool& extended) {
    bool has_zero = std::any_of(pieces.begin(), pieces.end(),
                                [](const Continuation& c) { return c.number == uint64_t{0}; });
    // When a section 0 exists, unnumbered sections are dropped; otherwise they count as section 0.
    // For title*=x; title*1=y the result is "xy".
    if (has_zero) {
        std::erase_if(pieces, [](const Continuation& c) { return !c.number.has_value(); });
    } else {
        for (Continuation& c : pieces) c.number = c.number.value_or(0);
    }
    // stable_sort keeps header order among equal numbers, so duplicate sections are joined in the
    // order written.
    std::stable_sort(
        pieces.begin(), pieces.end(),
        [](const Continuation& a, const Continuation& b) { return *a.number < *b.number; });
    std::string joined;
    extended = false;
    for (const Continuation& c : pieces) {
        if (!c.encoded) {
            joined += c.text;
            continue;
        }
        extended = true;
        // An encoded text without "%" is appended as it stands, skipping the byte pass.
        if (c.text.find('%') == std::string::npos) {
            joined += c.text;
            continue;
        }
        // Only the ASCII runs are percent-decoded; other characters pass through.
        std::string_view text = c.text;
        size_t i = 0;
        // The text is cut into alternating runs of bytes below and at or above 0x80. For "caf%E9"
        // the whole run is ASCII and becomes "caf" plus the Latin-1 character for byte 0xE9.
        while (i < text.size()) {
            size_t j = i;
            bool ascii = static_cast<unsigned char>(text[i]) < 0x80;
            while (j < text.size() && (static_cast<unsigned char>(text[j]) < 0x80) == ascii) ++j;
            if (ascii) {
                percent_decode_latin1(text.substr(i, j - i), joined);
            } else {
                joined += text.substr(i, j - i);
            }
            i = j;
        }
    }
    return joined;
}

// The result holds the main value first, then plain parameters in header order, then one entry per
// RFC 2231 group in order of first appearance. For title=a; title*=b the plain "a" comes first and
// is the one content_param returns.
std::vector<DecodedParam> decode_params(std::vector<std::pair<std::string, std::string>> pairs) {
    std::vector<DecodedParam> decoded;
    std::vector<ParamGroup> groups;
    for (size_t i = 0; i < pairs.size(); ++i) {
        auto& [name, value] = pairs[i];
        if (i == 0) {
            decoded.push_back({std::move(name), PlainParam{std::move(value)}});
            continue;
        }
        bool encoded = !name.empty() && name.back() == '*';
        // Every parameter value is unquoted here and quoted again with quoted(), so plain entries
        // always hold quoted text that content_param unquotes later.
        std::string text = unquote(value);
        if (std::optional<Rfc2231Name> rfc = rfc2231_name(name)) {
            auto group = std::find_if(groups.begin(), groups.end(),
                                      [&](const ParamGroup& g) { return g.base == rfc->base; });
            if (group == groups.end()) {
                groups.push_back({std::string(rfc->base), {}});
                group = groups.end() - 1;
            }
            group->pieces.push_back({rfc->number, std::move(text), encoded});
        } else {
            decoded.push_back({std::move(name), PlainParam{quoted(text)}});
        }
    }
    for (ParamGroup& group : groups) {
        bool extended = false;
        std::string escaped = quoted(join_group(std::move(group.pieces), extended));
        // `escaped` holds the surrounding quotes; the marks are looked for inside them.
        std::string_view inner = std::string_view(escaped).substr(1, escaped.size() - 2);
        if (!extended) {
            decoded.push_back({std::move(group.base), PlainParam{std::move(escaped)}});
            continue;
        }
        // For joined text utf-8'en'caf%C3%A9 the marks sit at 5 and 8. That gives charset "utf-8",
        // language "en", and the text after the second mark wrapped in quotes. An empty charset
        // before the first mark gives an empty string, not none.
        size_t first = inner.find('\'');
        size_t second = first == std::string_view::npos ? first : inner.find('\'', first + 1);
        // With fewer than two marks, the whole text is kept with neither charset nor language.
        if (second == std::string_view::npos) {
            decoded.push_back({std::move(group.base),
                               Rfc2231Param{std::nullopt, std::nullopt, std::move(escaped)}});
        } else {
            std::string text = fmt::format("\"{}\"", inner.substr(second + 1));
            decoded.push_back(
                {std::move(group.base),
                 Rfc2231Param{std::string(inner.substr(0, first)),
                              std::string(inner.substr(first + 1, second - first - 1)),
                              std::move(text)}});
        }
    }
    return decoded;
}

}  // namespace

// Both fields view into text, so text must outlive the result. "text/html; charset=x" gives
// "text/html" and "charset=x".
SplitParams split_header_params(std::string_view text) {
    size_t semi = text.find(';');
    if (semi == std::string_view::npos) return {trim_whitespace(text), std::nullopt};
    return {trim_whitespace(text.substr(0, semi)), trim_whitespace(text.substr(semi + 1))};
}

std::string unquote(std::string_view text) {
    // Byte length suffices: a one-character text that starts with a quote is one byte long.
    if (text.size() > 1) {
        // Two passes: doubled backslashes are halved first, then a backslash before a quote is
        // dropped. The inner text a\\\"b halves to a\\"b and then becomes a\"b, which is what
        // quoted() started from.
        if (text.front() == '"' && text.back() == '"') {
            std::string_view inner = text.substr(1, text.size() - 2);
            if (inner.find('\\') == std::string_view::npos) return std::string(inner);
            std::string halved;
            halved.reserve(inner.size());
            for (size_t i = 0; i < inner.size(); ++i) {
                halved += inner[i];
                if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '\\') ++i;
            }
            std::string out;
            out.reserve(halved.size());
            for (size_t i = 0; i < halved.size(); ++i) {
                if (halved[i] == '\\' && i + 1 < halved.size() && halved[i + 1] == '"') continue;
                out += halved[i];
            }
            return out;
        }
        // Angle brackets are stripped too, so "<id@x>" gives "id@x". Nothing inside them is
        // unescaped.
        if (text.front() == '<' && text.back() == '>') {
            return std::string(text.substr(1, text.size() - 2));
        }
    }
    return std::string(text);
}

void percent_decode_latin1(std::string_view run, std::string& out) {
    std::string bytes;
    bytes.reserve(run.size());
    for (size_t i = 0; i < run.size(); ++i) {
        // An escape needs two hex digits after "%"; "%G1", or a "%" near the end, stays literal.
        // All bytes are gathered first and decoded as Latin-1 in one call.
        if (run[i] == '%' && i + 2 < run.size() && pystr::hex_digit_value(run[i + 1]) >= 0 &&
            pystr::hex_digit_value(run[i + 2]) >= 0) {
            bytes += static_cast<char>(pystr::hex_digit_value(run[i + 1]) * 16 +
                                       pystr::hex_digit_value(run[i + 2]));
            i += 2;
        } else {
            bytes += run[i];
        }
    }
    out += codecs::decode_latin1(bytes);
}

std::optional<ParamValue> content_param(const std::vector<HeaderField>& headers,
                                        std::string_view param, std::string_view header) {
    // Only the first header with that name is read. Parameter names compare case-insensitively.
    const HeaderField* field = find_header(headers, header);
    if (field == nullptr) return std::nullopt;
    std::string wanted = to_lower(param);
    // split_param_pairs copies out of the HeaderText temporary, so the pairs stay valid after that
    // temporary ends.
    for (DecodedParam& entry : decode_params(split_param_pairs(header_text(*field).view()))) {
        if (to_lower(entry.name) != wanted) continue;
        if (auto* plain = std::get_if<PlainParam>(&entry.value)) {
            return PlainParam{unquote(plain->text)};
        }
        // Anything not plain is an Rfc2231Param. Its charset and language stay as written, and
        // only its text is unquoted.
        auto& rfc = std::get<Rfc2231Param>(entry.value);
        return Rfc2231Param{std::move(rfc.charset), std::move(rfc.language), unquote(rfc.text)};
    }
    return std::nullopt;
}

std::string decode_param_value(const ParamValue& value) {
    if (const auto* plain = std::get_if<PlainParam>(&value)) return unquote(plain->text);
    const auto& rfc = std::get<Rfc2231Param>(value);
    // With no charset mark, the text is decoded as us-ascii. latin1_encode_escaped turns the text
    // back into bytes for the codec. An unknown charset or a failed decode returns the unquoted
    // text instead.
    std::string_view charset = rfc.charset ? std::string_view(*rfc.charset) : "us-ascii";
    std::optional<codecs::CodecKind> codec = codecs::lookup_codec(charset);
    if (!codec) return unquote(rfc.text);
    auto decoded = codecs::decode_bytes(codecs::latin1_encode_escaped(rfc.text), *codec, false);
    if (!decoded) return unquote(rfc.text);
    return std::move(*decoded);
}

std::string content_type(const Message& message) {
    const HeaderField* field = find_header(message.headers, "content-type");
    // A missing header gives the message's default. A present but malformed one, such as "text" or
    // "a/b/c", gives "text/plain" whatever that default is.
    if (field == nullptr) return std::string(message.default_content_type());
    std::string type = to_lower(split_header_params(header_text(*field).view()).value);
    if (std::count(type.begin(), type.end(), '/') != 1) return "text/plain";
    return type;
}

std::string content_maintype(const Message& message) {
    std::string type = content_type(message);
    size_t slash = type.find('/');
    // "multipart/mixed" gives "multipart"; a type without a slash is returned whole.
    if (slash != std::string::npos) type.resize(slash);
    return type;
}

std::optional<std::string> content_charset(const std::vector<HeaderField>& headers) {
    std::optional<ParamValue> value = content_param(headers, "charset", "content-type");
    if (!value) return std::nullopt;
    std::string charset;
    if (auto* plain = std::get_if<PlainParam>(&*value)) {
        charset = std::move(plain->text);
    } else {
        auto& rfc = std::get<Rfc2231Param>(*value);
        std::string_view name =
            rfc.charset && !rfc.charset->empty() ? std::string_view(*rfc.charset) : "us-ascii";
        charset = rfc.text;
        if (std::optional<codecs::CodecKind> codec = codecs::lookup_codec(name)) {
            auto decoded =
                codecs::decode_bytes(codecs::latin1_encode_escaped(rfc.text), *codec, true);
            if (decoded) charset = std::move(*decoded);
        }
    }
    // A charset name that is not ASCII counts as absent. Otherwise it is lower-cased, so "UTF-8"
    // gives "utf-8".
    if (!is_ascii(charset)) return std::nullopt;
    return to_lower(charset);
}

std::optional<std::string> content_disposition(const std::vector<HeaderField>& headers) {
    const HeaderField* field = find_header(headers, "content-disposition");
    if (field == nullptr) return std::nullopt;
    // "Attachment; filename=x" gives "attachment".
    return to_lower(split_header_params(header_text(*field).view()).value);
}

void remove_headers(std::vector<HeaderField>& headers, std::string_view name) {
    // Every field whose name matches under header_name_equals is removed, not only the first.
    std::erase_if(headers, [&](const HeaderField& h) { return header_name_equals(h.name, name); });
}

}  // namespace tessivo::mime
