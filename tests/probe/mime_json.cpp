/*
 * Turns optional bytes, header lists and content parameters into the JSON shapes declared in
 * mime_json.hpp, passing every byte string through to_hex so that arbitrary bytes fit in one JSON
 * line.
 */
#include "mime_json.hpp"

namespace tessivo::probe {

Json hex_or_null(const std::optional<mime::Bytes>& bytes) {
    return bytes ? Json(to_hex(*bytes)) : Json(nullptr);
}

Json headers_json(const std::vector<mime::HeaderField>& headers) {
    Json out = Json::array();
    for (const mime::HeaderField& field : headers) {
        out.push_back(Json::array({to_hex(field.name), to_hex(field.value)}));
    }
    return out;
}

Json param_json(const std::optional<mime::ParamValue>& param) {
    if (!param) return nullptr;
    // The decoded value is computed before the variant is inspected, so both kinds end with the
    // same decoded element.
    std::string decoded = to_hex(mime::decode_param_value(*param));
    if (const auto* plain = std::get_if<mime::PlainParam>(&*param)) {
        return Json::array({"plain", nullptr, nullptr, to_hex(plain->text), decoded});
    }
    // Any parameter that is not a PlainParam is read here as the Rfc2231Param alternative.
    const auto& rfc = std::get<mime::Rfc2231Param>(*param);
    auto optional_hex = [](const std::optional<std::string>& s) {
        return s ? Json(to_hex(*s)) : Json(nullptr);
    };
    return Json::array({"rfc2231", optional_hex(rfc.charset), optional_hex(rfc.language),
                        to_hex(rfc.text), decoded});
}

}  // namespace tessivo::probe
