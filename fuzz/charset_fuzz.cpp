// Charset decoding: every encoding the lookup knows, strict and replacing, and the lookup of
// names as messages write them.
//
// Input: a first byte that picks an encoding by its position (the WHATWG encodings, then
// Python's own codecs), followed by the bytes to decode; or, past those positions, a charset
// name up to the first LF, followed by the bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "codecs.hpp"
#include "fuzz_support.hpp"
#include "pystr.hpp"
#include "whatwg_tables.hpp"

namespace {

using tessivo::fuzz::check;
namespace codecs = tessivo::codecs;
namespace pystr = tessivo::pystr;

constexpr std::array<std::string_view, 5> kOwnCodecs = {"ascii", "latin-1", "cp1252", "utf-8",
                                                        "utf-8-sig"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view input = tessivo::fuzz::as_bytes(data, size);
    const size_t pick = data[0];
    std::string_view name;
    std::string_view bytes = input.substr(1);
    if (pick < codecs::kWhatwgEncodingCount) {
        name = codecs::kWhatwgEncodings[pick].name;
    } else if (pick < codecs::kWhatwgEncodingCount + kOwnCodecs.size()) {
        name = kOwnCodecs[pick - codecs::kWhatwgEncodingCount];
    } else {
        std::tie(name, bytes) = tessivo::fuzz::split_first(input.substr(1), '\n');
    }

    check(pystr::is_valid_utf8(codecs::decode_latin1(bytes)), "Latin-1 text is UTF-8");
    check(pystr::is_valid_utf8(codecs::decode_ascii_replace(bytes)), "ASCII text is UTF-8");
    const std::string text = pystr::replace_invalid_utf8(bytes);
    (void)codecs::latin1_encode_escaped(text);

    const auto kind = codecs::lookup_codec(name);
    if (!kind) return 0;
    const auto replaced = codecs::decode_bytes(bytes, *kind, false);
    check(replaced.has_value(), "replacing decoders never fail");
    check(pystr::is_valid_utf8(*replaced), "decoded text is UTF-8");
    const auto strict = codecs::decode_bytes(bytes, *kind, true);
    check(!strict || *strict == *replaced, "where nothing is replaced both decoders agree");
    return 0;
}
