/*
 * Turns the bytes of a text file into UTF-8 by trying UTF-8, then UTF-16, then strict cp1252 and
 * last Latin-1, keeping the first that accepts all the bytes. Each decoder reads every byte to
 * check it but builds only the first max_chars characters.
 */
#include "cv/textfile.hpp"

#include <algorithm>

#include "codecs.hpp"
#include "pystr.hpp"

namespace tessivo::cv {

namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
// The rest of a cp1252 file past the characters kept is checked this many bytes at a time.
constexpr size_t kCheckedPiece = size_t{64} << 10;

// Reads the two bytes at pos as one UTF-16 unit, so pos + 1 must be in range; 41 00 read
// little-endian gives 0x0041.
uint16_t unit_at(std::string_view bytes, size_t pos, bool big_endian) {
    const auto first = static_cast<unsigned char>(bytes[pos]);
    const auto second = static_cast<unsigned char>(bytes[pos + 1]);
    return big_endian ? static_cast<uint16_t>((first << 8) | second)
                      : static_cast<uint16_t>((second << 8) | first);
}

}  // namespace

std::optional<std::string> decode_utf16_bom(std::string_view bytes, size_t max_chars) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    bool big_endian = false;
    if (bytes.starts_with("\xFF\xFE")) {
        bytes.remove_prefix(2);
    } else if (bytes.starts_with("\xFE\xFF")) {
        bytes.remove_prefix(2);
        big_endian = true;
    }
    std::string out;
    // Every unit gives at most three bytes of UTF-8, a pair of units four.
    out.reserve(std::min(bytes.size() / 2, max_chars) * 3);
    // Every character is counted, so the rest of the input is still checked after max_chars have
    // been written.
    size_t chars = 0;
    for (size_t pos = 0; pos < bytes.size(); pos += 2) {
        const uint16_t unit = unit_at(bytes, pos, big_endian);
        if (unit < 0xD800 || unit > 0xDFFF) {
            if (chars++ < max_chars) pystr::append_utf8(out, unit);
            continue;
        }
        // A low surrogate first, or a high one in the last unit, is unpaired, and the data is then
        // not taken as UTF-16.
        if (unit > 0xDBFF || pos + 2 == bytes.size()) return std::nullopt;
        const uint16_t low = unit_at(bytes, pos + 2, big_endian);
        if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
        if (chars++ < max_chars) {
            // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            pystr::append_utf8(
                out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{low} - 0xDC00));
        }
        pos += 2;
    }
    return out;
}

std::string decode_text_file(std::string_view bytes, size_t max_chars) {
    const std::string_view candidate =
        bytes.starts_with(kUtf8Mark) ? bytes.substr(kUtf8Mark.size()) : bytes;
    // The UTF-8 test drops a leading mark, but UTF-16 below is given the original bytes.
    if (pystr::is_valid_utf8(candidate))
        return std::string(pystr::prefix_chars(candidate, max_chars));
    if (std::optional<std::string> text = decode_utf16_bom(bytes, max_chars)) {
        return std::move(*text);
    }
    // Both remaining codecs give one character per byte.
    const std::string_view head = bytes.substr(0, max_chars);
    const codecs::CodecKind cp1252{codecs::CodecKind::Kind::Cp1252};
    if (auto text = codecs::decode_bytes(head, cp1252, true)) {
        bool whole = true;
        // The rest is checked in 64 KiB pieces and each decoded piece is thrown away, which bounds
        // the memory; a piece boundary cannot split a cp1252 character because each one is a
        // single byte.
        for (size_t at = head.size(); whole && at < bytes.size(); at += kCheckedPiece) {
            whole = codecs::decode_bytes(bytes.substr(at, kCheckedPiece), cp1252, true).has_value();
        }
        if (whole) return std::move(*text);
    }
    // Latin-1 maps every byte to a character, so this last step cannot fail.
    return codecs::decode_latin1(head);
}

}  // namespace tessivo::cv
