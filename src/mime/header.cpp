/*
 * Decodes RFC 2047 encoded words in header text into one string. Each line is split into unencoded
 * runs and encoded words, and blanks between two encoded words are dropped. Q and B words become
 * bytes, and neighbours with the same charset are merged. Each merged run is decoded through the
 * alias table and codec lookup, and the resulting chunks are joined with blanks between encoded
 * and us-ascii neighbours. Any failure (bad base64, unknown charset, undecodable bytes) makes
 * decode_encoded_words return none, and header_to_text then keeps the raw text.
 */
#include "mime/header.hpp"

#include <re2/re2.h>

#include <array>
#include <utility>
#include <vector>

#include "binascii.hpp"
#include "codecs.hpp"
#include "error.hpp"
#include "pystr.hpp"

namespace tessivo::mime {
namespace {

// Compiled once on first use; a compile failure is reported through internal_fault on each call.
// The groups are charset, encoding letter and encoded text. The lazy ".*?" stops at the first
// "?=", so "=?utf-8?q?a_b?=" yields "utf-8", "q" and "a_b".
const re2::RE2& encoded_word_re() {
    static const re2::RE2 re = [] {
        re2::RE2::Options options;
        options.set_log_errors(false);
        return re2::RE2(R"(=\?([^?]*?)\?([qQbB])\?(.*?)\?=)", options);
    }();
    if (!re.ok()) internal_fault("the encoded-word pattern does not compile");
    return re;
}

// One match of the encoded-word pattern inside `text`, at or after `from`.
struct WordMatch {
    size_t start = 0, end = 0;
    std::string_view charset, encoding, encoded;
};

// The search starts at from but sees the whole text. Offsets come from group 0's position relative
// to text.data(), and the views point into text.
std::optional<WordMatch> find_encoded_word(std::string_view text, size_t from) {
    std::array<re2::StringPiece, 4> groups;
    if (!encoded_word_re().Match(re2::StringPiece(text.data(), text.size()), from, text.size(),
                                 re2::RE2::UNANCHORED, groups.data(), groups.size())) {
        return std::nullopt;
    }
    auto view = [](re2::StringPiece p) { return std::string_view(p.data(), p.size()); };
    WordMatch m;
    m.start = static_cast<size_t>(groups[0].data() - text.data());
    m.end = m.start + groups[0].size();
    m.charset = view(groups[1]);
    m.encoding = view(groups[2]);
    m.encoded = view(groups[3]);
    return m;
}

// text views into the header line; charset is lower-cased and empty for unencoded runs.
struct Word {
    std::string_view text;
    char encoding = 0;  // 0 for unencoded text, else 'q' or 'b'
    std::optional<std::string> charset;
};

// Bytes not yet decoded as text; runs of words with the same charset are merged into one.
struct DecodedWord {
    std::string bytes;
    std::optional<std::string> charset;
};

struct Chunk {
    std::string text;
    std::string charset;  // after the alias table
};

// Python's str.isspace(): not empty, and nothing but whitespace.
bool is_all_py_whitespace(std::string_view text) {
    return !text.empty() && pystr::trim_whitespace_start(text).empty();
}

// Q encoding: "_" is a blank and "=XX" one octet; other characters as raw-unicode-escape.
std::string decode_q(std::string_view text) {
    // "caf=C3=A9_x" gives the bytes c, a, f, 0xC3, 0xA9, a blank and x. An "=" without two hex
    // digits after it is kept as it stands, and non-ASCII runs go through latin1_encode_escaped.
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            size_t end = i;
            while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
            out += codecs::latin1_encode_escaped(text.substr(i, end - i));
            i = end;
        } else if (c == '_') {
            out.push_back(' ');
            ++i;
        } else if (c == '=' && i + 2 < text.size() && pystr::hex_digit_value(text[i + 1]) >= 0 &&
                   pystr::hex_digit_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(pystr::hex_digit_value(text[i + 1]) << 4 |
                                            pystr::hex_digit_value(text[i + 2])));
            i += 3;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

std::optional<std::string> decode_b(std::string_view text) {
    std::string padded(text);
    // Padding counts characters rather than bytes: "YWI" gets one "=", and "YWJj" gets none.
    padded.append((4 - pystr::count_chars(text) % 4) % 4, '=');
    return binascii::decode_base64(codecs::latin1_encode_escaped(padded), false);
}

// Only exact, case-sensitive matches are aliased; unlisted names come back unchanged.
std::string_view alias_charset(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
        {"latin_1", "iso-8859-1"},   {"latin-1", "iso-8859-1"},   {"latin_2", "iso-8859-2"},
        {"latin-2", "iso-8859-2"},   {"latin_3", "iso-8859-3"},   {"latin-3", "iso-8859-3"},
        {"latin_4", "iso-8859-4"},   {"latin-4", "iso-8859-4"},   {"latin_5", "iso-8859-9"},
        {"latin-5", "iso-8859-9"},   {"latin_6", "iso-8859-10"},  {"latin-6", "iso-8859-10"},
        {"latin_7", "iso-8859-13"},  {"latin-7", "iso-8859-13"},  {"latin_8", "iso-8859-14"},
        {"latin-8", "iso-8859-14"},  {"latin_9", "iso-8859-15"},  {"latin-9", "iso-8859-15"},
        {"latin_10", "iso-8859-16"}, {"latin-10", "iso-8859-16"}, {"cp949", "ks_c_5601-1987"},
        {"euc_jp", "euc-jp"},        {"euc_kr", "euc-kr"},        {"ascii", "us-ascii"},
    };
    for (const auto& [from, to] : kAliases) {
        if (name == from) return to;
    }
    return name;
}

// These names are used only for codec lookup; the chunk keeps the aliased name for charset
// comparison.
std::string_view codec_name(std::string_view aliased) {
    if (aliased == "big5") return "big5_tw";
    if (aliased == "gb2312") return "eucgb2312_cn";
    return aliased;
}

bool is_iso_2022_jp(std::string_view charset) {
    // Resolved the same way as in make_chunk, so any label that reaches the WHATWG ISO-2022-JP
    // codec counts.
    const auto kind = codecs::lookup_codec(codec_name(alias_charset(charset)));
    return kind && kind->kind == codecs::CodecKind::Kind::Whatwg &&
           kind->encoding.name() == "ISO-2022-JP";
}

// Each ISO-2022-JP encoded word ends by switching back to ASCII, and the next one starts with an
// escape sequence of its own. Joined as they are, the two sequences stand side by side, which the
// strict decoder refuses (CPython's accepts it); the switch back is dropped so that the words
// decode as one text.
void drop_switch_before_escape(std::string& joined, std::string_view next) {
    constexpr std::string_view kToAscii = "\x1b(B";
    if (joined.ends_with(kToAscii) && next.starts_with('\x1b')) {
        joined.resize(joined.size() - kToAscii.size());
    }
}

std::optional<Chunk> make_chunk(DecodedWord word) {
    // Unencoded words carry no charset and must be ASCII.
    if (!word.charset) {
        // us-ascii, strictly.
        if (!pystr::is_ascii(word.bytes)) return std::nullopt;
        return Chunk{std::move(word.bytes), "us-ascii"};
    }
    if (!pystr::is_ascii(*word.charset)) return std::nullopt;
    const std::string aliased(alias_charset(*word.charset));
    // For unknown-8bit, ASCII bytes are kept and each byte at or above 0x80 becomes U+FFFD. "a"
    // followed by two high bytes gives "a" and two replacement characters.
    if (aliased == "unknown-8bit") {
        std::string text;
        text.reserve(word.bytes.size());
        for (unsigned char c : word.bytes) {
            if (c < 0x80) {
                text.push_back(static_cast<char>(c));
            } else {
                pystr::append_utf8(text, pystr::kReplacementChar);
            }
        }
        return Chunk{std::move(text), aliased};
    }
    // Any other charset needs a known codec and a decode that succeeds with true. If either fails,
    // the whole header is undecodable.
    const auto kind = codecs::lookup_codec(codec_name(aliased));
    if (!kind) return std::nullopt;
    auto text = codecs::decode_bytes(word.bytes, *kind, true);
    if (!text) return std::nullopt;
    return Chunk{std::move(*text), aliased};
}

// Python's email.header._nonctext for one character.
bool is_boundary_char(char32_t c) {
    return pystr::is_py_whitespace(c) || c == '(' || c == ')' || c == '\\';
}

bool starts_with_boundary(std::string_view text) {
    if (text.empty()) return false;
    size_t pos = 0;
    return is_boundary_char(pystr::next_char(text, pos));
}

bool ends_with_boundary(std::string_view text) {
    if (text.empty()) return false;
    size_t pos = text.size() - 1;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    return is_boundary_char(pystr::next_char(text, pos));
}

// Each line is scanned on its own, so an encoded word never spans a line break. The first
// unencoded piece of a line loses its leading whitespace, and empty pieces are skipped. The
// encoding letter is lower-cased by setting bit 0x20, so "Q" becomes "q".
std::vector<Word> split_words(std::string_view text) {
    std::vector<Word> words;
    for (std::string_view line : pystr::split_lines(text)) {
        bool first = true;
        size_t pos = 0;
        auto add_unencoded = [&](std::string_view piece) {
            if (first) piece = pystr::trim_whitespace_start(piece);
            first = false;
            if (!piece.empty()) words.push_back(Word{piece, 0, std::nullopt});
        };
        while (auto m = find_encoded_word(line, pos)) {
            add_unencoded(line.substr(pos, m->start - pos));
            const char encoding = static_cast<char>(m->encoding[0] | 0x20);
            words.push_back(Word{m->encoded, encoding, pystr::to_lower(m->charset)});
            pos = m->end;
        }
        add_unencoded(line.substr(pos));
    }
    return words;
}

// Blank words between two encoded words vanish.
void drop_blanks_between_encoded(std::vector<Word>& words) {
    // Drops are marked first so that indices stay put. A list of word, blank, word, blank, word
    // loses both blanks.
    std::vector<bool> dropped(words.size(), false);
    bool any = false;
    for (size_t n = 2; n < words.size(); ++n) {
        if (words[n].encoding && words[n - 2].encoding && is_all_py_whitespace(words[n - 1].text)) {
            dropped[n - 1] = true;
            any = true;
        }
    }
    if (!any) return;
    std::vector<Word> kept;
    kept.reserve(words.size());
    for (size_t i = 0; i < words.size(); ++i) {
        if (!dropped[i]) kept.push_back(std::move(words[i]));
    }
    words = std::move(kept);
}

// A blank goes before a non-us-ascii chunk unless the previous chunk ended in whitespace, a
// parenthesis or a backslash. A blank also goes before a us-ascii chunk that follows a
// non-us-ascii one, unless the us-ascii chunk starts with such a character; prev is then cleared,
// so the next chunk is judged by the first rule. "Hello" followed by a utf-8 chunk gives "Hello",
// a blank, then that chunk.
std::string join_chunks(const std::vector<Chunk>& chunks) {
    std::string out;
    std::optional<std::string_view> prev;
    bool prev_space = false;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& chunk = chunks[i];
        std::optional<std::string_view> next = chunk.charset;
        if (i > 0) {
            const bool has_space = starts_with_boundary(chunk.text);
            if (prev && *prev != "us-ascii") {
                if (next == "us-ascii" && !has_space) {
                    out.push_back(' ');
                    next.reset();
                }
            } else if (next != "us-ascii" && !prev_space) {
                out.push_back(' ');
            }
        }
        prev_space = ends_with_boundary(chunk.text);
        prev = next;
        out += chunk.text;
    }
    return out;
}

}  // namespace

std::optional<std::string> decode_encoded_words(std::string_view text) {
    if (text.empty()) return std::string();
    // Text without an encoded word is returned unchanged, whitespace and line breaks included.
    if (text.find("=?") == std::string_view::npos || !find_encoded_word(text, 0)) {
        return std::string(text);
    }

    std::vector<Word> words = split_words(text);
    drop_blanks_between_encoded(words);

    // Decode each word and collapse runs of the same charset.
    std::vector<DecodedWord> collapsed;
    for (const Word& word : words) {
        std::string bytes;
        // Unencoded runs go back to bytes through latin1_encode_escaped, so all words are merged
        // as bytes.
        if (word.encoding == 'q') {
            bytes = decode_q(word.text);
        } else if (word.encoding == 'b') {
            auto decoded = decode_b(word.text);
            if (!decoded) return std::nullopt;
            bytes = std::move(*decoded);
        } else {
            bytes = codecs::latin1_encode_escaped(word.text);
        }
        // Neighbours merge when their lower-cased charset labels match. Unencoded runs are joined
        // with a blank and encoded ones directly, after the ISO-2022-JP switch back is dropped
        // where needed.
        if (!collapsed.empty() && collapsed.back().charset == word.charset) {
            if (!word.charset) {
                collapsed.back().bytes.push_back(' ');
            } else if (is_iso_2022_jp(*word.charset)) {
                drop_switch_before_escape(collapsed.back().bytes, bytes);
            }
            collapsed.back().bytes += bytes;
        } else {
            collapsed.push_back(DecodedWord{std::move(bytes), word.charset});
        }
    }

    // No words at all yields none, so header_to_text keeps the raw text.
    if (collapsed.empty()) return std::nullopt;

    std::vector<Chunk> chunks;
    for (DecodedWord& word : collapsed) {
        auto chunk = make_chunk(std::move(word));
        if (!chunk) return std::nullopt;
        // Labels that differ before aliasing but agree after it, such as "latin-1" and
        // "iso-8859-1", meet here and are joined with a blank.
        if (!chunks.empty() && chunks.back().charset == chunk->charset) {
            chunks.back().text.push_back(' ');
            chunks.back().text += chunk->text;
        } else {
            chunks.push_back(std::move(*chunk));
        }
    }
    return join_chunks(chunks);
}

std::string header_to_text(std::string_view text) {
    // On any failure the text is kept as given.
    auto decoded = decode_encoded_words(text);
    return decoded ? std::move(*decoded) : std::string(text);
}

std::string header_bytes_to_text(std::string_view bytes) {
    // Non-ASCII bytes are never searched for encoded words; they are replaced through
    // decode_ascii_replace instead.
    if (!pystr::is_ascii(bytes)) return codecs::decode_ascii_replace(bytes);
    return header_to_text(bytes);
}

}  // namespace tessivo::mime
