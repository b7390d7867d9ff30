// One message read end to end, for the comparison with CPython's email package: the part tree in
// walk order with each part's fields and decoded body, the decoded header texts, the attachment
// names, the text of the HTML parts and the message date.

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <span>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "attachments.hpp"
#include "codecs.hpp"
#include "htmltext.hpp"
#include "mime/date.hpp"
#include "mime/fields.hpp"
#include "mime/header.hpp"
#include "mime/parser.hpp"
#include "mime/payload.hpp"
#include "mime_json.hpp"
#include "probe.hpp"

namespace tessivo::probe {
namespace {

// The parameters reported per part; the names are fixed so that both sides ask for the same.
constexpr std::array<std::string_view, 5> kTypeParams = {"boundary", "charset", "name", "format",
                                                         "type"};
constexpr std::array<std::string_view, 3> kDispositionParams = {"filename", "name", "size"};
constexpr std::array<std::string_view, 3> kTextHeaders = {"subject", "from", "to"};

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
        1) {
        return "EVP_Digest failed";
    }
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

Json params_json(const mime::Message& part, std::string_view header,
                 std::span<const std::string_view> names) {
    Json out = Json::object();
    for (std::string_view name : names) {
        out[std::string(name)] = param_json(mime::content_param(part.headers, name, header));
    }
    return out;
}

// The text of an HTML part as the matcher reads it: decoded by its charset (UTF-8 when it names
// none), undecodable bytes replaced; none for a charset without a codec.
Json html_text(const mime::Message& part) {
    std::optional<mime::Bytes> body = mime::decoded_payload(part);
    if (!body) return nullptr;
    auto codec = codecs::lookup_codec(mime::content_charset(part.headers).value_or("utf-8"));
    if (!codec) return nullptr;
    auto text = codecs::decode_bytes(*body, *codec, false);
    if (!text) return nullptr;
    return htmltext::html_to_text(*text);
}

Json part_json(const mime::Message& part) {
    Json texts = Json::array();
    for (const mime::HeaderField& field : part.headers) {
        texts.push_back(mime::header_bytes_to_text(field.value));
    }
    const std::string type = mime::content_type(part);
    const mime::Parts* parts = part.parts();
    Json payload = nullptr;
    if (std::optional<mime::Bytes> body = mime::decoded_payload(part)) {
        payload = Json{{"length", body->size()}, {"sha256", sha256_hex(*body)}};
    }
    auto boundary = mime::content_boundary(part.headers);
    return Json{
        {"children", parts ? Json(parts->size()) : Json(nullptr)},
        {"headers", headers_json(part.headers)},
        {"texts", texts},
        {"from", hex_or_null(part.from_line())},
        {"default", std::string(part.default_content_type())},
        {"content_type", type},
        {"charset", optional_text(mime::content_charset(part.headers))},
        {"disposition", optional_text(mime::content_disposition(part.headers))},
        {"boundary", boundary ? Json(to_hex(*boundary)) : Json(nullptr)},
        {"params",
         {{"content-type", params_json(part, "content-type", kTypeParams)},
          {"content-disposition", params_json(part, "content-disposition", kDispositionParams)}}},
        {"preamble", hex_or_null(part.preamble())},
        {"epilogue", hex_or_null(part.epilogue())},
        {"payload", payload},
        {"html", type == "text/html" ? html_text(part) : Json(nullptr)},
    };
}

Json message_report(const mime::Message& message) {
    const std::vector<const mime::Message*> walk = mime::walk_parts(message);
    std::unordered_map<const mime::Message*, size_t> position;
    Json parts = Json::array();
    for (size_t i = 0; i < walk.size(); ++i) {
        position.emplace(walk[i], i + 1);
        parts.push_back(part_json(*walk[i]));
    }
    Json attachments = Json::array();
    for (const attachments::Attachment& a : attachments::list_attachments(message)) {
        attachments.push_back(Json::array({position.at(a.part), a.name}));
    }
    Json texts = Json::object();
    for (std::string_view name : kTextHeaders) {
        const mime::HeaderField* field = mime::find_header(message.headers, name);
        texts[std::string(name)] =
            field ? Json(mime::header_bytes_to_text(field->value)) : Json(nullptr);
    }
    Json date = nullptr;
    if (auto d = mime::message_date(message.headers, std::nullopt)) {
        date = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", d->year, d->month, d->day,
                           d->hour, d->minute, d->second);
    }
    return Json{
        {"parts", parts}, {"header_texts", texts}, {"attachments", attachments}, {"date", date}};
}

// args: [hex message, TZ value] -> the report, or {"parse_error": true}
PROBE_FUNCTION("message_report", [](const Json& args) -> Json {
    setenv("TZ", args.at(1).get<std::string>().c_str(), 1);
    tzset();
    const std::string bytes = from_hex(args.at(0).get<std::string>());
    auto message = mime::parse_message(bytes, false);
    if (!message) return Json{{"parse_error", true}};
    return message_report(*message);
});

}  // namespace
}  // namespace tessivo::probe
