#pragma once
// Charset names as messages give them, and decoding bytes with them (strict or replacing).
// Python's own codecs for ASCII, Latin-1, cp1252 and UTF-8; the WHATWG Encoding Standard
// for every other name.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessivo::codecs {

// Index into the generated table of WHATWG encodings (see whatwg_tables).
struct WhatwgEncoding {
    uint8_t index;
    std::string_view name() const;  // the standard's name, e.g. "windows-1252"
    friend bool operator==(WhatwgEncoding, WhatwgEncoding) = default;
};

struct CodecKind {
    enum class Kind : uint8_t { Ascii, Latin1, Cp1252, Utf8, Utf8Sig, Whatwg };
    Kind kind;
    WhatwgEncoding encoding{};  // only for Kind::Whatwg; never the replacement encoding
    friend bool operator==(CodecKind, CodecKind) = default;
};

struct CodecError {};

std::optional<CodecKind> lookup_codec(std::string_view name);
std::expected<std::string, CodecError> decode_bytes(std::string_view data, CodecKind kind,
                                                    bool strict);
std::string decode_latin1(std::string_view data);
std::string decode_ascii_replace(std::string_view data);
std::string latin1_encode_escaped(std::string_view text);

}  // namespace tessivo::codecs
