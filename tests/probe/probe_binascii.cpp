/*
 * Registers probe functions for the binascii decoders: each takes its input bytes as hex in the
 * first argument and answers hex, with null where the decoder gives no value.
 */
#include "binascii.hpp"
#include "probe.hpp"

namespace tessivo::probe {
namespace {

// Null marks a decoder that produced nothing, which keeps it apart from a successful decode to
// empty bytes, sent as "".
Json bytes_or_null(const std::optional<std::string>& bytes) {
    return bytes ? Json(to_hex(*bytes)) : Json(nullptr);
}

// args.at throws when the argument is missing, and the main loop turns that exception into an
// error answer.
std::string bytes_arg(const Json& args) {
    return from_hex(args.at(0).get<std::string>());
}

PROBE_FUNCTION("binascii.decode_quoted_printable", [](const Json& args) -> Json {
    return to_hex(binascii::decode_quoted_printable(bytes_arg(args)));
});

PROBE_FUNCTION("binascii.split_lines_bytes", [](const Json& args) -> Json {
    const std::string data = bytes_arg(args);
    Json lines = Json::array();
    // The returned views point into data, so data is kept as a named local until the loop has
    // copied each line out as hex.
    for (std::string_view line : binascii::split_lines_bytes(data)) lines.push_back(to_hex(line));
    return lines;
});

PROBE_FUNCTION("binascii.decode_base64", [](const Json& args) -> Json {
    // The second argument is a JSON boolean, handed unchanged to decode_base64.
    return bytes_or_null(binascii::decode_base64(bytes_arg(args), args.at(1).get<bool>()));
});

PROBE_FUNCTION("binascii.decode_base64_lenient", [](const Json& args) -> Json {
    return to_hex(binascii::decode_base64_lenient(bytes_arg(args)));
});

PROBE_FUNCTION("binascii.decode_uu_line", [](const Json& args) -> Json {
    return bytes_or_null(binascii::decode_uu_line(bytes_arg(args)));
});

}  // namespace
}  // namespace tessivo::probe
