// The message parser, content fields and payload decoding, for the comparison with CPython's
// email package. Bytes and texts travel as hex.

#include <string>

#include "mime/fields.hpp"
#include "mime/parser.hpp"
#include "mime/payload.hpp"
#include "mime_json.hpp"
#include "probe.hpp"

namespace tessivo::probe {
namespace {

Json tree(const mime::Message& m) {
    Json payload = nullptr;
    if (const mime::Parts* parts = m.parts()) {
        payload = Json::array();
        for (const mime::Message& part : *parts) payload.push_back(tree(part));
    } else if (const mime::Bytes* raw = m.raw()) {
        payload = to_hex(*raw);
    }
    return Json{{"headers", headers_json(m.headers)},
                {"from", hex_or_null(m.from_line())},
                {"pre", hex_or_null(m.preamble())},
                {"epi", hex_or_null(m.epilogue())},
                {"default", std::string(m.default_content_type())},
                {"payload", payload}};
}

std::vector<mime::HeaderField> one_header(std::string_view name, const std::string& value) {
    return {{name, mime::Bytes(value)}};
}

// args: [hex message, headers_only] -> the tree, or "ParseError"
PROBE_FUNCTION("mime.parse_message", [](const Json& args) -> Json {
    std::string bytes = from_hex(args.at(0).get<std::string>());
    auto m = mime::parse_message(bytes, args.at(1).get<bool>());
    return m ? tree(*m) : Json("ParseError");
});

// args: [hex Content-Type value, param] -> param_json of the parameter
PROBE_FUNCTION("mime.content_param", [](const Json& args) -> Json {
    std::string value = from_hex(args.at(0).get<std::string>());
    return param_json(mime::content_param(one_header("Content-Type", value),
                                          args.at(1).get<std::string>(), "content-type"));
});

// args: [hex Content-Type value] -> [content type, charset or null, boundary hex or null]
PROBE_FUNCTION("mime.content_fields", [](const Json& args) -> Json {
    std::string value = from_hex(args.at(0).get<std::string>());
    mime::Message m;
    m.headers = one_header("Content-Type", value);
    auto charset = mime::content_charset(m.headers);
    auto boundary = mime::content_boundary(m.headers);
    return Json::array({mime::content_type(m), charset ? Json(*charset) : Json(nullptr),
                        boundary ? Json(to_hex(*boundary)) : Json(nullptr)});
});

// args: [hex Content-Disposition value] -> disposition or null
PROBE_FUNCTION("mime.content_disposition", [](const Json& args) -> Json {
    std::string value = from_hex(args.at(0).get<std::string>());
    auto disposition = mime::content_disposition(one_header("Content-Disposition", value));
    return disposition ? Json(*disposition) : Json(nullptr);
});

// args: [hex Content-Transfer-Encoding value or null, hex body] -> hex of the decoded body
PROBE_FUNCTION("mime.decoded_payload", [](const Json& args) -> Json {
    std::string cte = args.at(0).is_null() ? "" : from_hex(args.at(0).get<std::string>());
    std::string body = from_hex(args.at(1).get<std::string>());
    mime::Message m;
    if (!args.at(0).is_null()) m.headers = one_header("Content-Transfer-Encoding", cte);
    m.payload = mime::Bytes(body);
    return hex_or_null(mime::decoded_payload(m));
});

}  // namespace
}  // namespace tessivo::probe
