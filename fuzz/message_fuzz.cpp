// A whole message as the scan reads it: parsed, walked, decoded, matched, filed into a hit and
// keyed, each step on whatever the parser made of the input.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "attachments.hpp"
#include "fuzz_support.hpp"
#include "keywords.hpp"
#include "mailtext.hpp"
#include "mbox.hpp"
#include "mime/date.hpp"
#include "mime/fields.hpp"
#include "mime/generator.hpp"
#include "mime/parser.hpp"
#include "mime/payload.hpp"
#include "names.hpp"
#include "pystr.hpp"
#include "search.hpp"

namespace {

using tessivo::fuzz::check;
namespace mime = tessivo::mime;
namespace pystr = tessivo::pystr;

// Short keywords match at many word starts, so most inputs reach the whole hit path.
const tessivo::CompiledSearch& search() {
    // The criteria are built once, on the first call, and every later input reuses them.
    static const tessivo::Criteria criteria = [] {
        tessivo::Criteria c;
        c.keywords = {"a", "cv", "software engineer", "bewerbung"};
        c.cv_text = false;  // attachments' text has fuzz targets of its own
        return c;
    }();
    // Static locals are set up in the order control first reaches them, so the criteria already
    // exist when this compiles them. Each input is then matched against the same compiled search.
    static const tessivo::CompiledSearch compiled = tessivo::compile_search(criteria);
    return compiled;
}

// For each part that walk_parts yields, this reads the header readers' results. It then holds the
// payload decoder and its size counter to one contract: both give a value or neither does, and the
// two values agree.
void read_parts(const mime::Message& message) {
    for (const mime::Message* part : mime::walk_parts(message)) {
        (void)mime::content_type(*part);
        (void)mime::content_charset(part->headers);
        (void)mime::content_disposition(part->headers);
        const std::optional<mime::Bytes> body = mime::decoded_payload(*part);
        const std::optional<size_t> size = mime::decoded_payload_size(*part);
        // A part whose body fails to decode must also have no counted size, and the other way
        // round.
        check(body.has_value() == size.has_value(), "a body is sized exactly when it decodes");
        if (body) {
            check(body->size() == *size, "the counted size is the decoded size");
            const auto text = tessivo::decode_text_part(part->headers, body->view());
            // decode_text_part may give no text; when it does give text, that text must be valid
            // UTF-8.
            check(!text || pystr::is_valid_utf8(*text), "a decoded text part is UTF-8");
        }
    }
}

// The second argument false asks for a full parse rather than headers only. The entry point calls
// this twice, once with unquote_from_lines false and once with it true.
void read_message(std::string_view bytes, bool unquote_from_lines) {
    const auto message = mime::parse_message(bytes, false, unquote_from_lines);
    // Unlike the headers-only parse, a full parse may fail; a failed parse ends the run for this
    // setting.
    if (!message) return;
    read_parts(*message);

    // The attachment names collected here are the first input to derive_applicant_name below.
    std::vector<std::string> names;
    for (const auto& attachment : tessivo::attachments::list_attachments(*message)) {
        check(pystr::is_valid_utf8(attachment.name), "an attachment name is UTF-8");
        names.push_back(attachment.name);
    }
    check(pystr::is_valid_utf8(tessivo::message_body_text(*message)), "the body text is UTF-8");
    for (const std::string& link : tessivo::extract_drive_links(*message)) {
        check(pystr::is_valid_utf8(link), "a Drive link is UTF-8");
    }
    // Without a Subject header, an empty value is normalized, so the name is still derived.
    const std::string subject =
        tessivo::normalize_header_value(mime::find_header(message->headers, "Subject") != nullptr
                                            ? mime::find_header(message->headers, "Subject")->value
                                            : mime::Bytes());
    check(pystr::is_valid_utf8(tessivo::derive_applicant_name(names, message->headers, subject)),
          "the applicant name is UTF-8");

    const auto date = mime::message_date(message->headers, std::nullopt);
    // A hit comes only when the compiled keywords match. In that case the whole hit is written to
    // JSON, which throws on text that is not UTF-8.
    if (auto hit = tessivo::match_message(search(), *message, message->headers, date, "INBOX",
                                          "account")) {
        // The JSON writer throws on text that is not UTF-8: every member must be.
        (void)tessivo::hit_to_json(*hit).dump();
    }
    (void)mime::flatten_message(*message, 78);
    (void)mime::flatten_message(*message, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = tessivo::fuzz::as_bytes(data, size);
    // The headers-only parse must give a message for any bytes whatever.
    check(mime::parse_message(bytes, true).has_value(), "headers-only parsing never fails");
    read_message(bytes, false);
    read_message(bytes, true);
    // The key is "local:" (6 characters) followed by 64 characters, two hex digits for each of a
    // SHA-256 digest's 32 bytes.
    const std::string key = tessivo::mbox::message_key(bytes);
    check(key.size() == 6 + 64 && key.starts_with("local:"), "a key is local: and a SHA-256");
    return 0;
}
