/*
 * Turns PDF bytes into code point strings in three ways: one code point per byte, UTF-8 with a
 * Latin-1 fallback, or UTF-16BE with surrogate pairing. The functions share no state.
 */
#include "cv/pdf/codepoints.hpp"

#include "pystr.hpp"

namespace tessivo::cv::pdf {

std::u32string decode_latin1(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    for (const char b : bytes) out.push_back(static_cast<unsigned char>(b));
    return out;
}

std::u32string bytes_to_text(std::string_view bytes) {
    // One invalid sequence anywhere sends the whole input to Latin-1, not just the bad bytes.
    if (!pystr::is_valid_utf8(bytes)) return decode_latin1(bytes);
    std::u32string out;
    out.reserve(bytes.size());
    for (size_t pos = 0; pos < bytes.size();) out.push_back(pystr::next_char(bytes, pos));
    return out;
}

std::optional<std::u32string> decode_utf16be(std::string_view bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::u32string out;
    out.reserve(bytes.size() / 2);
    const auto unit = [&](size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) << 8 |
                                     static_cast<unsigned char>(bytes[i + 1]));
    };
    for (size_t i = 0; i < bytes.size(); i += 2) {
        const char32_t u = unit(i);
        // The bound check makes sure a following unit exists, so a high surrogate in the last unit
        // is pushed on its own.
        if (u >= 0xD800 && u <= 0xDBFF && i + 2 < bytes.size()) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Example: D83D DE00 gives 0x3D * 0x400 + 0x200 + 0x10000 = 0x1F600.
                out.push_back((u - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000);
                // Skips the low unit; the loop's own step then moves past the pair.
                i += 2;
                continue;
            }
        }
        out.push_back(u);
    }
    return out;
}

}  // namespace tessivo::cv::pdf
