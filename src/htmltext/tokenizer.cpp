#include "htmltext/tokenizer.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "bytescan.hpp"
#include "pystr.hpp"

// The tag grammar is matched by hand rather than with the look-around engine: every pattern of
// html.parser that is needed here is a run of byte classes whose first successful path is also
// the path a backtracking engine takes, so a scan gives the same positions in linear time. All
// stop characters are ASCII, so scanning bytes never stops inside a multi-byte character.

namespace tessivo::htmltext {
namespace {

constexpr size_t kIncomplete = std::string_view::npos;

constexpr bool is_blank(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == ' ';
}
constexpr bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_alnum(char c) {
    return is_alpha(c) || is_digit(c);
}
bool is_hex_digit(char c) {
    return pystr::hex_digit_value(c) >= 0;
}
using pystr::iequals_ascii;

// The elements whose content the tokenizer reads as raw text; the first two without references.
constexpr std::string_view kRawTextElements[] = {"script", "style", "title", "textarea"};

// --- tag grammar ----------------------------------------------------------------------------

// [^\t\n\r\f />]*
size_t skip_tag_name(std::string_view s, size_t p) {
    while (p < s.size() && !is_blank(s[p]) && s[p] != '/' && s[p] != '>') ++p;
    return p;
}

// [\t\n\r\f /]*
size_t skip_blanks_and_slashes(std::string_view s, size_t p) {
    while (p < s.size() && (is_blank(s[p]) || s[p] == '/')) ++p;
    return p;
}

// (?:[\t\n\r\f ]|/(?!>))*
size_t skip_gap(std::string_view s, size_t p) {
    while (p < s.size()) {
        if (is_blank(s[p]) || (s[p] == '/' && !(p + 1 < s.size() && s[p + 1] == '>'))) {
            ++p;
        } else {
            break;
        }
    }
    return p;
}

// '[^']*' | "[^"]*" | (?!['"])[^>\t\n\r\f ]*  at p; none when a quote is never closed.
std::optional<size_t> attribute_value_end(std::string_view s, size_t p) {
    if (p < s.size() && (s[p] == '\'' || s[p] == '"')) {
        const size_t close = s.find(s[p], p + 1);
        if (close == std::string_view::npos) return std::nullopt;
        return close + 1;
    }
    while (p < s.size() && s[p] != '>' && !is_blank(s[p])) ++p;
    return p;
}

// One attribute name with its optional value, before anything that follows it:
//   (?<=['"\t\n\r\f /])[^\t\n\r\f />][^\t\n\r\f /=>]*
//   (?:[\t\n\r\f ]*=[\t\n\r\f ]*(?:'[^']*'|"[^"]*"|(?!['"])[^>\t\n\r\f ]*))?
std::optional<size_t> attribute_end(std::string_view s, size_t p) {
    const size_t n = s.size();
    if (p == 0 || p >= n) return std::nullopt;
    const char before = s[p - 1];
    if (!(before == '\'' || before == '"' || before == '/' || is_blank(before))) {
        return std::nullopt;
    }
    if (is_blank(s[p]) || s[p] == '/' || s[p] == '>') return std::nullopt;
    size_t q = p + 1;
    while (q < n && !is_blank(s[q]) && s[q] != '/' && s[q] != '=' && s[q] != '>') ++q;
    size_t r = q;
    while (r < n && is_blank(s[r])) ++r;
    if (r < n && s[r] == '=') {
        const size_t after_equals = r + 1;
        size_t v = after_equals;
        while (v < n && is_blank(s[v])) ++v;
        if (auto end = attribute_value_end(s, v)) return end;
        // An unclosed quote: giving back one blank leaves an empty bare value before it.
        if (v > after_equals) return v - 1;
    }
    return q;
}

// Where a tag that starts with the letter at p ends: the end of
//   [a-zA-Z][^\t\n\r\f />]*[\t\n\r\f /]*(?:ATTRIBUTE[\t\n\r\f /]*)*>?
// The tag is complete when the byte before the result is ">".
size_t tag_end(std::string_view s, size_t p) {
    p = skip_blanks_and_slashes(s, skip_tag_name(s, p + 1));
    while (auto end = attribute_end(s, p)) p = skip_blanks_and_slashes(s, *end);
    if (p < s.size() && s[p] == '>') ++p;
    return p;
}

bool is_raw_end_follower(char c) {
    return is_blank(c) || c == '/' || c == '>';
}

class Tokenizer {
  public:
    Tokenizer(HtmlHandler& handler, std::string_view text, bool at_end)
        : h_(handler), s_(text), n_(text.size()), at_end_(at_end) {}

    size_t run();

  private:
    size_t next_stop(size_t i);
    size_t raw_text_end(size_t i);
    std::string_view lowered(std::string_view name);
    size_t parse_start_tag(size_t i);
    size_t parse_end_tag(size_t i);
    size_t parse_comment(size_t i);
    size_t parse_bogus_comment(size_t i);
    size_t parse_until_gt(size_t from, bool declaration);
    void settle_at_end(size_t i);
    void end_raw_text() {
        h_.raw_text_element = {};
        h_.escapable = true;
    }
    bool starts_with_at(size_t i, std::string_view prefix) const {
        return s_.substr(i).starts_with(prefix);
    }

    HtmlHandler& h_;
    std::string_view s_;
    size_t n_;
    bool at_end_;
    std::string name_buffer_;
    // The first raw-text end at or after raw_from_ (npos: none), kept so that text full of "&"
    // inside a title is not searched again for every reference.
    std::string_view raw_for_;
    size_t raw_from_ = 0;
    size_t raw_end_ = 0;
};

std::string_view Tokenizer::lowered(std::string_view name) {
    if (pystr::is_ascii(name)) {
        name_buffer_.assign(name);  // reused: tag names are lowered for every tag
        for (char& c : name_buffer_) c = pystr::ascii_lower(c);
    } else {
        name_buffer_ = pystr::to_lower(name);
    }
    return name_buffer_;
}

// The first "</" + element name followed by a blank, "/" or ">", compared without ASCII case.
size_t Tokenizer::raw_text_end(size_t i) {
    const std::string_view element = h_.raw_text_element;
    if (raw_for_.data() == element.data() && raw_from_ <= i &&
        (raw_end_ == std::string_view::npos || i <= raw_end_)) {
        return raw_end_;
    }
    size_t p = i;
    size_t found = std::string_view::npos;
    while ((p = s_.find("</", p)) != std::string_view::npos) {
        const size_t after = p + 2 + element.size();
        if (after < n_ && iequals_ascii(s_.substr(p + 2, element.size()), element) &&
            is_raw_end_follower(s_[after])) {
            found = p;
            break;
        }
        p += 2;
    }
    raw_for_ = element;
    raw_from_ = i;
    raw_end_ = found;
    return found;
}

size_t Tokenizer::next_stop(size_t i) {
    if (h_.raw_text_element.empty()) {
        const size_t j = bytescan::find_either(s_, i, '<', '&');
        return j == std::string_view::npos ? n_ : j;
    }
    size_t j = raw_text_end(i);
    if (h_.escapable) j = std::min(j, s_.find('&', i));
    return j;  // npos: the raw text goes on past the end
}

size_t Tokenizer::parse_start_tag(size_t i) {
    const size_t endpos = tag_end(s_, i + 1);
    if (s_[endpos - 1] != '>') return kIncomplete;
    const size_t name_end = skip_tag_name(s_, i + 2);
    size_t a = skip_gap(s_, name_end);
    while (a < endpos) {
        auto end = attribute_end(s_, a);
        if (!end) break;
        a = skip_gap(s_, *end);
    }
    const std::string_view rest =
        a <= endpos ? pystr::trim_whitespace(s_.substr(a, endpos - a)) : std::string_view{};
    if (rest == "/>") {
        h_.on_self_closing_tag(lowered(s_.substr(i + 1, name_end - i - 1)));
    } else if (rest == ">") {
        const std::string_view name = lowered(s_.substr(i + 1, name_end - i - 1));
        h_.on_start_tag(name);
        for (size_t k = 0; k < std::size(kRawTextElements); ++k) {
            if (name == kRawTextElements[k]) {
                h_.raw_text_element = kRawTextElements[k];
                h_.escapable = k >= 2;
            }
        }
    } else {
        h_.on_text(s_.substr(i, endpos - i));
    }
    return endpos;
}

size_t Tokenizer::parse_end_tag(size_t i) {
    if (s_.find('>', i + 2) == std::string_view::npos) return kIncomplete;
    if (!is_alpha(s_[i + 2])) {
        if (s_[i + 2] == '>') return i + 3;  // "</>" is dropped
        return parse_bogus_comment(i);
    }
    const size_t endpos = tag_end(s_, i + 2);
    if (s_[endpos - 1] != '>') return kIncomplete;
    const size_t name_end = skip_tag_name(s_, i + 3);
    h_.on_end_tag(lowered(s_.substr(i + 2, name_end - i - 2)));
    end_raw_text();
    return endpos;
}

// Ends at the first "--" followed by ">" or "!>", or right away at "<!-->" and "<!--->".
size_t Tokenizer::parse_comment(size_t i) {
    const size_t body = i + 4;
    for (size_t p = body; (p = s_.find("--", p)) != std::string_view::npos; ++p) {
        size_t close = kIncomplete;
        if (p + 2 < n_ && s_[p + 2] == '>') {
            close = p + 3;
        } else if (p + 3 < n_ && s_[p + 2] == '!' && s_[p + 3] == '>') {
            close = p + 4;
        }
        if (close != kIncomplete) {
            h_.on_comment(s_.substr(body, p - body));
            return close;
        }
    }
    if (starts_with_at(body, ">")) {
        h_.on_comment({});
        return body + 1;
    }
    if (starts_with_at(body, "->")) {
        h_.on_comment({});
        return body + 2;
    }
    return kIncomplete;
}

size_t Tokenizer::parse_bogus_comment(size_t i) {
    const size_t gt = s_.find('>', i + 2);
    if (gt == std::string_view::npos) return kIncomplete;
    h_.on_comment(s_.substr(i + 2, gt - i - 2));
    return gt + 1;
}

// A doctype declaration or a processing instruction: everything up to the next ">".
size_t Tokenizer::parse_until_gt(size_t from, bool declaration) {
    const size_t gt = s_.find('>', from);
    if (gt == std::string_view::npos) return kIncomplete;
    if (declaration) {
        h_.on_declaration();
    } else {
        h_.on_processing_instruction();
    }
    return gt + 1;
}

// The end of input inside a construct that started at i and never closed.
void Tokenizer::settle_at_end(size_t i) {
    const char next = s_[i + 1];
    if (is_alpha(next)) return;  // an unfinished start tag is dropped with all that follows
    if (next == '/') {
        if (i + 2 == n_) {
            h_.on_text("</");
        } else if (!is_alpha(s_[i + 2])) {
            h_.on_comment(s_.substr(i + 2));
        }
    } else if (starts_with_at(i, "<!--")) {
        std::string_view body = s_.substr(i + 4);
        for (std::string_view ending : {"--!", "--", "-"}) {
            if (body.ends_with(ending)) {
                body.remove_suffix(ending.size());
                break;
            }
        }
        h_.on_comment(body);
    } else if (starts_with_at(i, "<![CDATA[")) {
        h_.on_cdata(s_.substr(i + 3));
    } else if (iequals_ascii(s_.substr(i, 9), "<!doctype")) {
        h_.on_declaration();
    } else if (next == '!') {
        h_.on_comment(s_.substr(i + 2));
    } else {
        h_.on_processing_instruction();
    }
}

size_t Tokenizer::run() {
    size_t i = 0;
    while (i < n_) {
        const size_t j = next_stop(i);
        if (j == std::string_view::npos) break;
        if (i < j) {
            h_.on_text(s_.substr(i, j - i));
            i = j;
            if (i == n_) break;
        }
        if (s_[i] == '<') {
            size_t k = kIncomplete;
            if (i + 1 == n_) {
                if (!at_end_) break;
                h_.on_text("<");
                k = i + 1;
            } else {
                const char next = s_[i + 1];
                if (is_alpha(next)) {
                    k = parse_start_tag(i);
                } else if (next == '/') {
                    k = parse_end_tag(i);
                } else if (next == '?') {
                    k = parse_until_gt(i + 2, false);
                } else if (next == '!') {
                    if (starts_with_at(i, "<!--")) {
                        k = parse_comment(i);
                    } else if (starts_with_at(i, "<![CDATA[")) {
                        const size_t close = s_.find("]]>", i + 9);
                        if (close != std::string_view::npos) {
                            h_.on_cdata(s_.substr(i + 3, close - i - 3));
                            k = close + 3;
                        }
                    } else if (iequals_ascii(s_.substr(i, 9), "<!doctype")) {
                        k = parse_until_gt(i + 9, true);
                    } else {
                        k = parse_bogus_comment(i);
                    }
                } else {
                    h_.on_text("<");
                    k = i + 1;
                }
            }
            if (k == kIncomplete) {
                if (!at_end_) break;
                settle_at_end(i);
                k = n_;
            }
            i = k;
        } else if (i + 1 < n_ && s_[i + 1] == '#') {
            // &#(?:[0-9]+|[xX][0-9a-fA-F]+)[^0-9a-fA-F]: the terminator must exist.
            size_t e = i + 2;
            bool found = false;
            if (e < n_ && is_digit(s_[e])) {
                while (e < n_ && is_digit(s_[e])) ++e;
                found = e < n_ && !is_hex_digit(s_[e]);
            } else if (e + 1 < n_ && (s_[e] == 'x' || s_[e] == 'X') && is_hex_digit(s_[e + 1])) {
                e += 2;
                while (e < n_ && is_hex_digit(s_[e])) ++e;
                found = e < n_;
            }
            if (found) {
                h_.on_char_ref(s_.substr(i + 2, e - i - 2));
                i = s_[e] == ';' ? e + 1 : e;
                continue;
            }
            if (s_.find(';', i) != std::string_view::npos) {
                h_.on_text("&#");
                i += 2;
            }
            break;
        } else if (i + 1 < n_ && is_alpha(s_[i + 1])) {
            // &([a-zA-Z][-.a-zA-Z0-9]*)[^a-zA-Z0-9]: when the name runs to the end of the text,
            // a "-" or "." inside it can still serve as the terminator.
            size_t e = i + 2;
            while (e < n_ && (is_alnum(s_[e]) || s_[e] == '-' || s_[e] == '.')) ++e;
            if (e == n_) {
                while (e > i + 2 && is_alnum(s_[e - 1])) --e;
                e = e > i + 2 ? e - 1 : n_;
            }
            if (e < n_) {
                h_.on_named_ref(s_.substr(i + 1, e - i - 1));
                i = s_[e] == ';' ? e + 1 : e;
                continue;
            }
            if (at_end_ && n_ - i == 2) ++i;  // a lone "&" and letter at the end: the "&" goes
            break;
        } else if (i + 1 < n_) {
            h_.on_text("&");
            ++i;
        } else {
            break;
        }
    }
    if (at_end_ && i < n_) {
        h_.on_text(s_.substr(i));
        return n_;
    }
    return i;
}

}  // namespace

size_t feed_html(HtmlHandler& handler, std::string_view text, bool at_end) {
    return Tokenizer(handler, text, at_end).run();
}

}  // namespace tessivo::htmltext
