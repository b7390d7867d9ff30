#include "cv/fold.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <array>
#include <cstring>
#include <string_view>

#include "pystr.hpp"

namespace tessivo::cv {
namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// All three lie in the three-byte UTF-8 forms led by 0xE2 or 0xEF.
constexpr std::array<Range, 3> kRanges = {{
    {0x2E80, 0x2FDF},  // CJK radicals supplement, Kangxi radicals
    {0xFB00, 0xFDFF},  // ligatures, Hebrew and Arabic presentation forms A
    {0xFE70, 0xFEFF},  // Arabic presentation forms B
}};

constexpr size_t kTableSize = [] {
    size_t n = 0;
    for (const Range& r : kRanges) n += r.last - r.first + 1;
    return n;
}();

// The folded UTF-8 text of every character of the ranges; empty where NFKC leaves it alone.
// Built once, on first use, from ICU's normalisation data.
const std::array<std::string, kTableSize>& folded_forms() {
    static const std::array<std::string, kTableSize> table = [] {
        std::array<std::string, kTableSize> out;
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
        if (U_FAILURE(status) || nfkc == nullptr) return out;
        size_t at = 0;
        for (const Range& r : kRanges) {
            for (char32_t c = r.first; c <= r.last; ++c, ++at) {
                const icu::UnicodeString one(static_cast<UChar32>(c));
                UErrorCode failed = U_ZERO_ERROR;
                const icu::UnicodeString folded = nfkc->normalize(one, failed);
                if (U_FAILURE(failed) || folded == one) continue;
                folded.toUTF8String(out[at]);
            }
        }
        return out;
    }();
    return table;
}

// The table index of a code point, or kTableSize when it is outside the ranges.
size_t table_index(char32_t c) {
    size_t base = 0;
    for (const Range& r : kRanges) {
        if (c >= r.first && c <= r.last) return base + (c - r.first);
        base += r.last - r.first + 1;
    }
    return kTableSize;
}

bool may_hold_forms(std::string_view text) {
    return text.find_first_of("\xE2\xEF") != std::string_view::npos;
}

}  // namespace

std::string fold_presentation_forms(std::string text, size_t max_chars) {
    const size_t cut = pystr::prefix_chars(text, max_chars).size();
    if (!may_hold_forms(std::string_view(text).substr(0, cut))) {
        text.resize(cut);
        return text;
    }
    const auto& forms = folded_forms();
    std::string out;    // made at the first form found; most texts hold none
    size_t chars = 0;   // in out and in the text from `copied` to the position
    size_t copied = 0;  // text before this position is in out
    size_t i = 0;
    for (; i < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if ((lead & 0xC0) == 0x80) continue;  // inside a character
        if (chars == max_chars) break;
        ++chars;
        if ((lead != 0xE2 && lead != 0xEF) || i + 2 >= text.size()) continue;
        const auto b1 = static_cast<unsigned char>(text[i + 1]);
        const auto b2 = static_cast<unsigned char>(text[i + 2]);
        if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) continue;
        const char32_t c = (char32_t{lead} & 0x0F) << 12 | (char32_t{b1} & 0x3F) << 6 | (b2 & 0x3F);
        const size_t index = table_index(c);
        if (index == kTableSize || forms[index].empty()) continue;
        if (copied == 0) out.reserve(cut + cut / 4);
        out.append(text, copied, i - copied);
        const std::string_view form = pystr::prefix_chars(forms[index], max_chars - chars + 1);
        out += form;
        chars += pystr::count_chars(form) - 1;
        copied = i + 3;
        i += 2;
    }
    if (copied == 0) {
        text.resize(i);
        return text;
    }
    out.append(text, copied, i - copied);
    return out;
}

}  // namespace tessivo::cv
