// Probe functions of the codecs module. A codec kind travels as text: "ascii", "latin1",
// "cp1252", "utf8", "utf8sig" or "whatwg:" followed by the encoding's name. Decoded text comes
// back as the hex of its UTF-8 bytes: the harness splits the probe's answers with
// str.splitlines(), which would also split at a raw U+0085, U+2028 or U+2029.

#include <string>

#include "codecs.hpp"
#include "error.hpp"
#include "probe.hpp"
#include "whatwg_tables.hpp"

namespace tessivo::probe {
namespace {

using codecs::CodecKind;

Json kind_to_json(const std::optional<CodecKind>& kind) {
    if (!kind) return nullptr;
    switch (kind->kind) {
        case CodecKind::Kind::Ascii:
            return "ascii";
        case CodecKind::Kind::Latin1:
            return "latin1";
        case CodecKind::Kind::Cp1252:
            return "cp1252";
        case CodecKind::Kind::Utf8:
            return "utf8";
        case CodecKind::Kind::Utf8Sig:
            return "utf8sig";
        case CodecKind::Kind::Whatwg:
            return "whatwg:" + std::string(kind->encoding.name());
    }
    return "?";
}

CodecKind kind_from_text(const std::string& text) {
    if (text == "ascii") return {CodecKind::Kind::Ascii};
    if (text == "latin1") return {CodecKind::Kind::Latin1};
    if (text == "cp1252") return {CodecKind::Kind::Cp1252};
    if (text == "utf8") return {CodecKind::Kind::Utf8};
    if (text == "utf8sig") return {CodecKind::Kind::Utf8Sig};
    for (uint8_t i = 0; i < codecs::kWhatwgEncodingCount; ++i) {
        const codecs::WhatwgEncoding encoding{i};
        if (text == "whatwg:" + std::string(encoding.name())) {
            return {CodecKind::Kind::Whatwg, encoding};
        }
    }
    internal_fault("unknown codec kind " + text);
}

PROBE_FUNCTION("codecs.lookup_codec", [](const Json& args) -> Json {
    return kind_to_json(codecs::lookup_codec(args.at(0).get<std::string>()));
});

// [hex bytes, kind, strict] -> hex of the text, or null for CodecError
PROBE_FUNCTION("codecs.decode_bytes", [](const Json& args) -> Json {
    const auto decoded =
        codecs::decode_bytes(from_hex(args.at(0).get<std::string>()),
                             kind_from_text(args.at(1).get<std::string>()), args.at(2).get<bool>());
    if (!decoded) return nullptr;
    return to_hex(*decoded);
});

PROBE_FUNCTION("codecs.decode_latin1", [](const Json& args) -> Json {
    return to_hex(codecs::decode_latin1(from_hex(args.at(0).get<std::string>())));
});

PROBE_FUNCTION("codecs.decode_ascii_replace", [](const Json& args) -> Json {
    return to_hex(codecs::decode_ascii_replace(from_hex(args.at(0).get<std::string>())));
});

// text -> hex bytes
PROBE_FUNCTION("codecs.latin1_encode_escaped", [](const Json& args) -> Json {
    return to_hex(codecs::latin1_encode_escaped(args.at(0).get<std::string>()));
});

}  // namespace
}  // namespace tessivo::probe
