#include "cv/pdf/font.hpp"

namespace tessivo::cv::pdf {

void ToUnicodeMap::insert(std::u32string key, std::u32string value) {
    if (key.size() == 1) {
        const auto [it, added] = single_.try_emplace(key[0], entries_.size());
        if (!added) {
            entries_[it->second].second = std::move(value);
            return;
        }
    } else {
        const auto [it, added] = multi_.try_emplace(key, entries_.size());
        if (!added) {
            entries_[it->second].second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

const std::u32string* ToUnicodeMap::find(std::u32string_view key) const {
    if (key.size() == 1) return find(key[0]);
    const auto it = multi_.find(std::u32string(key));
    return it == multi_.end() ? nullptr : &entries_[it->second].second;
}

const std::u32string* ToUnicodeMap::find(char32_t key) const {
    const auto it = single_.find(key);
    return it == single_.end() ? nullptr : &entries_[it->second].second;
}

void WidthMap::set(char32_t code, double width) {
    uint32_t* slot = nullptr;
    if (code < low_.size()) {
        slot = &low_[code];
    } else {
        slot = &high_.try_emplace(code, kAbsent).first->second;
    }
    if (*slot == kAbsent) {
        *slot = static_cast<uint32_t>(entries_.size());
        entries_.emplace_back(code, width);
    } else {
        entries_[*slot].second = width;
    }
}

std::optional<double> WidthMap::find(char32_t code) const {
    uint32_t slot = kAbsent;
    if (code < low_.size()) {
        slot = low_[code];
    } else if (const auto it = high_.find(code); it != high_.end()) {
        slot = it->second;
    }
    if (slot == kAbsent) return std::nullopt;
    return entries_[slot].second;
}

PdfResult<std::optional<CharMap>> font_char_map(const Document&, const Object&) {
    return std::optional<CharMap>();  // not yet read: every font is left out
}

PdfResult<std::shared_ptr<const CharMap>> PageFonts::map_for(const Object&) {
    return std::shared_ptr<const CharMap>();
}

}  // namespace tessivo::cv::pdf
