#include "keywords.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include "error.hpp"
#include "pystr.hpp"

namespace tessivo {
namespace {

// Any Python whitespace character, "-" or "_", spelled out: the engine's own \s is ASCII only.
constexpr std::string_view kSeparator =
    "[\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}\\-_]+";

constexpr std::string_view kEscaped = "#$&()*+-.?[]\\^{}|~";

void append_escaped(std::string& out, std::string_view piece) {
    for (char c : piece) {
        if (kEscaped.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
}

std::string keyword_pattern_text(std::string_view keyword) {
    std::string text = "(?i)";
    bool first = true;
    for (std::string_view piece : pystr::split_ws(keyword)) {
        if (!first) text += kSeparator;
        first = false;
        append_escaped(text, piece);
    }
    return text;
}

// The character that ends just before byte `pos` of valid UTF-8 text.
char32_t char_before(std::string_view text, size_t pos) {
    size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    return pystr::next_char(text, start);
}

}  // namespace

CompiledSearch compile_search(const Criteria& criteria) {
    std::vector<KeywordPattern> patterns;
    patterns.reserve(criteria.keywords.size());
    RE2::Options options;
    options.set_log_errors(false);
    for (const std::string& keyword : criteria.keywords) {
        auto re = std::make_shared<const re2::RE2>(keyword_pattern_text(keyword), options);
        if (!re->ok()) internal_fault(fmt::format("keyword pattern: {}", re->error()));
        patterns.push_back({keyword, std::move(re)});
    }
    return CompiledSearch{std::move(patterns), criteria, cv::OcrSlot{}};
}

bool matches_at_word_start(const KeywordPattern& pattern, std::string_view text) {
    size_t start = 0;
    re2::StringPiece found;
    while (start <= text.size()) {
        if (!pattern.pattern->Match(text, start, text.size(), RE2::UNANCHORED, &found, 1))
            return false;
        size_t s = static_cast<size_t>(found.data() - text.data());
        if (s == text.size()) return false;  // an empty occurrence at the end starts no word
        bool before = s > 0 && pystr::is_word_char(char_before(text, s));
        size_t next = s;
        bool first = pystr::is_word_char(pystr::next_char(text, next));
        if (before != first) return true;
        start = next;
    }
    return false;
}

}  // namespace tessivo
