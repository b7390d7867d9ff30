// Header value decoding and message dates, for the comparison with CPython's email package.

#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "mime/date.hpp"
#include "mime/header.hpp"
#include "probe.hpp"

namespace tessivo::probe {
namespace {

Json show(const std::optional<mime::LocalDateTime>& d) {
    if (!d) return nullptr;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", d->year, d->month, d->day, d->hour,
                       d->minute, d->second);
}

// Texts come back as hex of their UTF-8: the harness splits answers into lines with
// str.splitlines(), which would also break at a U+2028 or U+0085 in a decoded header.

// args: [text] -> hex of the text
PROBE_FUNCTION("header_to_text", [](const Json& args) -> Json {
    return to_hex(mime::header_to_text(args.at(0).get<std::string>()));
});

// args: [hex bytes] -> hex of the text
PROBE_FUNCTION("header_bytes_to_text", [](const Json& args) -> Json {
    return to_hex(mime::header_bytes_to_text(from_hex(args.at(0).get<std::string>())));
});

// args: [text] -> [year, month, day, hour, minute, second, zone or null], or null
PROBE_FUNCTION("parse_rfc2822_date", [](const Json& args) -> Json {
    const auto parsed = mime::parse_rfc2822_date(args.at(0).get<std::string>());
    if (!parsed) return nullptr;
    Json zone = nullptr;
    if (parsed->zone_offset) zone = *parsed->zone_offset;
    return Json::array({parsed->year, parsed->month, parsed->day, parsed->hour, parsed->minute,
                        parsed->second, zone});
});

// args: [TZ value, hex bytes of the Date header value] -> "YYYY-MM-DD hh:mm:ss" or null
PROBE_FUNCTION("message_date", [](const Json& args) -> Json {
    setenv("TZ", args.at(0).get<std::string>().c_str(), 1);
    tzset();
    const std::string value = from_hex(args.at(1).get<std::string>());
    const std::vector<mime::HeaderField> headers{{"Date", mime::Bytes(value)}};
    return show(mime::message_date(headers, std::nullopt));
});

}  // namespace
}  // namespace tessivo::probe
