// Probe functions of the mailbox reader and the message generator.

#include "mbox.hpp"
#include "mime/fields.hpp"
#include "mime/generator.hpp"
#include "mime/parser.hpp"
#include "probe.hpp"

namespace tessivo::probe {
namespace {

// [message hex] -> {"parsed": bool, "output": hex or null}: the message parsed in full and
// written out again at 78 columns without the headers that the message key leaves out.
PROBE_FUNCTION("generator.flatten", [](const Json& args) -> Json {
    const std::string bytes = from_hex(args.at(0).get<std::string>());
    auto message = mime::parse_message(bytes, false);
    Json result;
    result["parsed"] = message.has_value();
    result["output"] = nullptr;
    if (!message) return result;
    for (std::string_view name : {"Status", "X-Status", "X-Mozilla-Status", "X-Mozilla-Status2",
                                  "X-Mozilla-Keys", "Content-Length"}) {
        mime::remove_headers(message->headers, name);
    }
    if (auto written = mime::flatten_message(*message, 78)) result["output"] = to_hex(*written);
    return result;
});

// [name, value hex, max] -> folded value, or null.
PROBE_FUNCTION("generator.fold_header", [](const Json& args) -> Json {
    const std::string value = from_hex(args.at(1).get<std::string>());
    auto folded = mime::fold_header(args.at(0).get<std::string>(), value, args.at(2).get<size_t>());
    if (!folded) return nullptr;
    return *folded;
});

// [stored message hex] -> the "local:" key of a slot holding these bytes.
PROBE_FUNCTION("mbox.message_key", [](const Json& args) -> Json {
    return mbox::message_key(from_hex(args.at(0).get<std::string>()));
});

}  // namespace
}  // namespace tessivo::probe
