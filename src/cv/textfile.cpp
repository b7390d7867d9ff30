#include "cv/textfile.hpp"

#include "codecs.hpp"
#include "pystr.hpp"

namespace tessivo::cv {

namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

uint16_t unit_at(std::string_view bytes, size_t pos, bool big_endian) {
    const auto first = static_cast<unsigned char>(bytes[pos]);
    const auto second = static_cast<unsigned char>(bytes[pos + 1]);
    return big_endian ? static_cast<uint16_t>((first << 8) | second)
                      : static_cast<uint16_t>((second << 8) | first);
}

}  // namespace

std::optional<std::string> decode_utf16_bom(std::string_view bytes) {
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
    out.reserve(bytes.size() / 2 * 3);
    for (size_t pos = 0; pos < bytes.size(); pos += 2) {
        const uint16_t unit = unit_at(bytes, pos, big_endian);
        if (unit < 0xD800 || unit > 0xDFFF) {
            pystr::append_utf8(out, unit);
            continue;
        }
        if (unit > 0xDBFF || pos + 2 == bytes.size()) return std::nullopt;
        const uint16_t low = unit_at(bytes, pos + 2, big_endian);
        if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
        pystr::append_utf8(out,
                           0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{low} - 0xDC00));
        pos += 2;
    }
    return out;
}

std::string decode_text_file(std::string_view bytes) {
    const std::string_view candidate =
        bytes.starts_with(kUtf8Mark) ? bytes.substr(kUtf8Mark.size()) : bytes;
    if (pystr::is_valid_utf8(candidate)) return std::string(candidate);
    if (std::optional<std::string> text = decode_utf16_bom(bytes)) return std::move(*text);
    const codecs::CodecKind cp1252{codecs::CodecKind::Kind::Cp1252};
    if (auto text = codecs::decode_bytes(bytes, cp1252, true)) return std::move(*text);
    return codecs::decode_latin1(bytes);
}

}  // namespace tessivo::cv
