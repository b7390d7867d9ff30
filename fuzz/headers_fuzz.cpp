// The header block alone, as the scan reads it for every slot before it decides to parse the
// rest: the parse that cannot fail, the deleted flag, the date, the sender and the subject.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "mailtext.hpp"
#include "mbox.hpp"
#include "mime/date.hpp"
#include "mime/fields.hpp"
#include "mime/parser.hpp"
#include "names.hpp"
#include "pystr.hpp"

namespace {

using tessivo::fuzz::check;
namespace mime = tessivo::mime;
namespace pystr = tessivo::pystr;

// An absent date passes. A found one must have each field in its calendar range: the second may be
// 60 for a leap second, and the day is not checked against its month.
void check_date(const std::optional<mime::LocalDateTime>& date) {
    if (!date) return;
    check(date->month >= 1 && date->month <= 12, "a month is 1 to 12");
    check(date->day >= 1 && date->day <= 31, "a day is 1 to 31");
    check(date->hour >= 0 && date->hour <= 23, "an hour is 0 to 23");
    check(date->minute >= 0 && date->minute <= 59, "a minute is 0 to 59");
    check(date->second >= 0 && date->second <= 60, "a second is 0 to 60");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = tessivo::fuzz::as_bytes(data, size);
    // The second argument asks for the header block alone, and the check requires a message from
    // any bytes, the empty input included.
    const auto message = mime::parse_message(bytes, true);
    check(message.has_value(), "headers-only parsing never fails");
    const auto& headers = message->headers;

    (void)tessivo::mbox::is_expunged(headers);
    check_date(mime::message_date(headers, std::nullopt));
    check(pystr::is_valid_utf8(tessivo::sender_display_name(headers)),
          "the sender's name is UTF-8");
    (void)mime::content_boundary(headers);
    (void)mime::content_charset(headers);
    (void)mime::content_disposition(headers);
    // Every field is checked whatever its name, so a value of raw bytes must still come out as
    // UTF-8 text.
    for (const mime::HeaderField& field : headers) {
        check(pystr::is_valid_utf8(tessivo::normalize_header_value(field.value)),
              "a header value as text is UTF-8");
    }
    // A header that is missing is skipped, and only a value found is checked.
    for (const char* name : {"Subject", "From", "Message-ID", "X-Mozilla-Status"}) {
        if (auto value = mime::header_value(headers, name)) {
            check(pystr::is_valid_utf8(*value), "a looked-up header value is UTF-8");
        }
    }
    return 0;
}
