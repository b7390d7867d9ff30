/*
 * Runs patterns written in Python's regular-expression syntax on PCRE2. translate_py_pattern
 * rewrites the escapes and anchors whose meaning differs. compile_py_regex compiles the result
 * with UTF, UCP and a newline of line feed only, and Regex shares the compiled Code among its
 * copies through a shared pointer. Each search borrows a match block from Code's single spare
 * slot, or creates one, and puts it back afterwards. CheckedText carries a UTF-8 flag checked
 * once, so searches can tell the engine to skip its own check; a failed translation or compile
 * ends in internal_fault with both patterns quoted.
 */
#include "pyre.hpp"

#include <fmt/format.h>
#include <pcre2.h>
#include <unicode/uchar.h>

#include <atomic>

#include "error.hpp"
#include "pystr.hpp"

namespace tessivo::pyre {
namespace {

// Python's whitespace set, spelled out: PCRE2's own \s also matches U+180E, which Python has not
// counted as whitespace since Unicode 6.3.
constexpr std::string_view kWhitespaceBody =
    R"(\t-\r\x1c- \x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000})";
// Letters, numbers and underscore: the set that translated \w and \b use, the same one pystr's
// is_word_char tests.
constexpr std::string_view kWordBody = R"(\p{L}\p{N}_)";

std::string class_of(std::string_view body, bool negated) {
    return fmt::format("[{}{}]", negated ? "^" : "", body);
}

std::string word_boundary() {
    // Emulates \b with look-arounds on the Python word set, true where a word character lies on
    // exactly one side. Between "a" and " " the first alternative holds; between two spaces
    // neither does.
    return fmt::format("(?:(?<=[{0}])(?![{0}])|(?<![{0}])(?=[{0}]))", kWordBody);
}

bool is_printable(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_GENERAL_OTHER_TYPES:  // unassigned
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return false;
        case U_SPACE_SEPARATOR:
            return c == ' ';
        default:
            return true;
    }
}

// A pattern as it appears in a fault message: quoted, with escapes that keep it on one line.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    size_t pos = 0;
    while (pos < text.size()) {
        // Decoding by character keeps multi-byte characters whole; an invalid sequence decodes to
        // U+FFFD, which is printable and so appears as itself.
        const char32_t c = pystr::next_char(text, pos);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (is_printable(c)) {
                    pystr::append_utf8(out, c);
                } else {
                    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
                }
        }
    }
    out += '"';
    return out;
}

bool starts_character(std::string_view text, size_t pos) {
    // The end of the text counts as a boundary, so a start or cut at size() is allowed; otherwise
    // a byte of the form 10xxxxxx lies inside a character.
    return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

}  // namespace

CheckedText::CheckedText(std::string_view text) : text_(text), valid_(pystr::is_valid_utf8(text)) {}

CheckedText CheckedText::substr(size_t pos, size_t count) const {
    // substr clamps `count`, so `end` is the true end of the part; a `pos` beyond the size throws
    // from std::string_view::substr.
    const std::string_view part = text_.substr(pos, count);
    const size_t end = pos + part.size();
    // Text that failed the check has no boundaries to keep, so only valid text is checked. The
    // part inherits the flag, and a part of invalid text stays marked invalid even if its own
    // bytes are valid.
    if (valid_ && (!starts_character(text_, pos) || !starts_character(text_, end))) {
        internal_fault(fmt::format("text cut inside a character at {} or {}", pos, end));
    }
    return CheckedText(part, valid_);
}

std::optional<std::string_view> Match::group(std::string_view text, size_t i) const {
    // `text` must be the text that was searched, since the offsets are bytes into it. An index
    // past the pattern's groups and a group that did not take part both give none.
    if (i >= groups.size() || !groups[i]) return std::nullopt;
    return text.substr(groups[i]->first, groups[i]->second - groups[i]->first);
}

struct Regex::Code {
    pcre2_code* code;
    // One spare match block, so that the usual single-threaded caller allocates nothing per
    // search; a second concurrent search makes its own.
    mutable std::atomic<pcre2_match_data*> spare{nullptr};

    explicit Code(pcre2_code* compiled) : code(compiled) {}
    Code(const Code&) = delete;
    Code& operator=(const Code&) = delete;
    ~Code() {
        // No MatchBlock may outlive this: each holds a reference to this Code and puts its block
        // back into `spare`.
        pcre2_match_data_free(spare.load());
        pcre2_code_free(code);
    }

    class MatchBlock {
      public:
        explicit MatchBlock(const Code& owner)
            : owner_(owner), data_(owner.spare.exchange(nullptr, std::memory_order_acquire)) {
            if (data_ == nullptr) data_ = pcre2_match_data_create_from_pattern(owner.code, nullptr);
            if (data_ == nullptr) internal_fault("out of memory for a regular-expression match");
        }
        MatchBlock(const MatchBlock&) = delete;
        MatchBlock& operator=(const MatchBlock&) = delete;
        ~MatchBlock() {
            pcre2_match_data* expected = nullptr;
            // The block goes back only while the slot is empty; when another search has already
            // returned one, this block is freed, so at most one spare is kept.
            if (!owner_.spare.compare_exchange_strong(expected, data_, std::memory_order_release)) {
                pcre2_match_data_free(data_);
            }
        }
        pcre2_match_data* get() const { return data_; }

      private:
        const Code& owner_;
        pcre2_match_data* data_;
    };

    // `text` is valid UTF-8 and `start` a character boundary in it (checked by the callers).
    std::optional<Match> find(std::string_view text, size_t start, uint32_t options,
                              pcre2_match_data* data) const {
        // An empty view may carry no pointer; PCRE2 wants one.
        const char* subject = text.data() != nullptr ? text.data() : "";
        // The flag skips PCRE2's UTF-8 check; search and find_all make that check themselves
        // before calling here.
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), text.size(), start,
                                   options | PCRE2_NO_UTF_CHECK, data, nullptr);
        // No match, or a match, depth or heap limit: all count as no match.
        if (rc < 0) return std::nullopt;
        // The match block is sized from the pattern, so the count is the number of capture groups
        // plus one for the whole match.
        const uint32_t count = pcre2_get_ovector_count(data);
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        Match match;
        match.groups.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            // A group that did not take part has PCRE2_UNSET in its start slot and is stored as
            // none.
            if (ovector[2 * i] == PCRE2_UNSET) {
                match.groups.emplace_back(std::nullopt);
            } else {
                match.groups.emplace_back(std::pair{ovector[2 * i], ovector[2 * i + 1]});
            }
        }
        return match;
    }
};

std::optional<Match> Regex::search(const CheckedText& text, size_t start) const {
    if (!code_) internal_fault("search with a regular expression that was never compiled");
    const std::string_view view = text.view();
    // A start past the end is clamped to the end, where only a pattern that can match at the very
    // end succeeds.
    start = std::min(start, view.size());
    if (!starts_character(view, start)) {
        internal_fault(fmt::format("search starts inside a character (start {}, size {})", start,
                                   view.size()));
    }
    // The boundary check comes before the validity test, so a bad start is a fault even on text
    // that can never match.
    if (!text.valid()) return std::nullopt;
    const Code::MatchBlock block(*code_);
    return code_->find(view, start, 0, block.get());
}

std::vector<Match> Regex::find_all(std::string_view text) const {
    if (!code_) internal_fault("search with a regular expression that was never compiled");
    std::vector<Match> matches;
    if (!pystr::is_valid_utf8(text)) return matches;
    const Code::MatchBlock block(*code_);
    size_t pos = 0;
    uint32_t options = 0;
    // For "a*" on "ba": an empty match at 0. The retry from 0 with NOTEMPTY_ATSTART finds "a" at
    // 1..2. Then comes an empty match at 2, and the non-empty retry there finds nothing. That
    // gives three matches, as Python's finditer does.
    while (std::optional<Match> match = code_->find(text, pos, options, block.get())) {
        pos = match->end();
        // After an empty match the next one may start at the same place but must not be empty
        // there, as in Python.
        options = match->start() == pos ? PCRE2_NOTEMPTY_ATSTART : 0;
        matches.push_back(std::move(*match));
    }
    return matches;
}

std::string translate_py_pattern(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() + 16);
    bool in_class = false;
    size_t pos = 0;
    while (pos < pattern.size()) {
        const char c = pattern[pos];
        // A backslash and the whole character after it are taken as one escape, so an escaped
        // multi-byte character is copied intact.
        if (c == '\\') {
            if (pos + 1 == pattern.size()) {
                // A lone backslash at the end is passed on as it stands, and PCRE2 then refuses
                // the pattern at compile.
                out += '\\';
                break;
            }
            size_t after = pos + 1;
            pystr::next_char(pattern, after);
            const std::string_view pair = pattern.substr(pos, after - pos);
            pos = after;
            const char escaped = pair[1];
            const bool negated = escaped == 'S' || escaped == 'W';
            // Inside a class a negated set cannot be spliced in as a body, so \S and \W there are
            // refused.
            if (in_class && negated) {
                internal_fault(fmt::format(
                    "negated class escape inside a class is not supported: {}", pattern));
            }
            switch (escaped) {
                case 's':
                case 'S':
                    // Inside a class only the body is spliced in: "[\s,]" becomes "[" plus the
                    // whitespace ranges plus ",]".
                    out += in_class ? std::string(kWhitespaceBody)
                                    : class_of(kWhitespaceBody, negated);
                    break;
                case 'w':
                case 'W':
                    out += in_class ? std::string(kWordBody) : class_of(kWordBody, negated);
                    break;
                case 'b':
                    // Inside a class \b is passed on as written; outside it becomes the
                    // look-around boundary.
                    out += in_class ? std::string(pair) : word_boundary();
                    break;
                case 'Z':
                    // Python's \Z is only the very end of the text, which PCRE2 spells \z; PCRE2's
                    // own \Z would also match before a final newline.
                    out += in_class ? "\\Z" : "\\z";
                    break;
                default:
                    // Every other escape, such as \d or \., is copied as it stands.
                    out += pair;
            }
            continue;
        }
        ++pos;
        // Bytes are copied one at a time; continuation bytes of a multi-byte character are never
        // ASCII, so none of the tests below can split one.
        if (in_class) {
            if (c == ']') {
                in_class = false;
                out += ']';
            } else if (c == '[') {
                // A second "[" inside a class is escaped so that it stays a literal.
                out += "\\[";
            } else {
                out += c;
            }
            continue;
        }
        if (c == '[') {
            out += '[';
            // A "^" right after "[" negates, and the literal-"]" test then looks after it, so
            // "[^]a]" becomes "[^\]a]".
            if (pos < pattern.size() && pattern[pos] == '^') {
                out += '^';
                ++pos;
            }
            in_class = true;
            // A "]" that opens the body is a literal in Python.
            if (pos < pattern.size() && pattern[pos] == ']') {
                out += "\\]";
                ++pos;
            }
        } else if (c == '$') {
            // Python's "$" matches at the end or before a final line feed; the look-ahead spells
            // out exactly that.
            out += "(?=\\n?\\z)";
        } else {
            out += c;
        }
    }
    return out;
}

void append_escaped(std::string& out, std::string_view text) {
    constexpr std::string_view kSpecial = "#$&()*+-.?[]\\^{}|~";
    for (char c : text) {
        // Each special ASCII byte gets one backslash, so "a.b" becomes "a\.b"; bytes of multi-byte
        // characters are never in the set and pass unchanged.
        if (kSpecial.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
}

Regex compile_py_regex(std::string_view pattern, bool ignore_case) {
    std::string final_pattern = translate_py_pattern(pattern);
    // The inline flag at the very front makes the whole translated pattern case-insensitive.
    if (ignore_case) final_pattern.insert(0, "(?i)");

    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    if (context == nullptr) internal_fault("out of memory for a regular-expression compile");
    // Python's "." and "^"/"$" know only the line feed as a line end, whatever PCRE2's build says.
    pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(final_pattern.data()), final_pattern.size(),
                      PCRE2_UTF | PCRE2_UCP, &error, &error_offset, context);
    // The context is freed before the result is checked, so it is released on the failing path as
    // well.
    pcre2_compile_context_free(context);
    if (code == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        // The message names both the Python pattern and its translation, each quoted on one line,
        // so a failure can be traced to the pattern or to the translation step.
        internal_fault(fmt::format("bad pattern {} -> {}: {}", quoted(pattern),
                                   quoted(final_pattern), reinterpret_cast<const char*>(message)));
    }
    Regex regex;
    // Code owns the compiled pattern from here; copies of this Regex share it, and it is freed
    // with the last one.
    regex.code_ = std::make_shared<const Regex::Code>(code);
    return regex;
}

}  // namespace tessivo::pyre
