// Dates: the Date header read the e-mail way and turned into local time, and the date of an
// mbox separator line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "mime/date.hpp"
#include "mime/message.hpp"

namespace {

using tessivo::fuzz::check;
namespace mime = tessivo::mime;

void check_date(const std::optional<mime::LocalDateTime>& date, int max_year) {
    if (!date) return;
    check(date->year >= 1 && date->year <= max_year, "a year is in range");
    check(date->month >= 1 && date->month <= 12, "a month is 1 to 12");
    check(date->day >= 1 && date->day <= 31, "a day is 1 to 31");
    check(date->hour >= 0 && date->hour <= 23, "an hour is 0 to 23");
    check(date->minute >= 0 && date->minute <= 59, "a minute is 0 to 59");
    check(date->second >= 0 && date->second <= 61, "a second is 0 to 61");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = tessivo::fuzz::as_bytes(data, size);
    (void)mime::parse_rfc2822_date(bytes);

    std::vector<mime::HeaderField> headers{mime::HeaderField{"Date", mime::Bytes(bytes)}};
    // A zone conversion may carry the last day of year 9999 one day on.
    check_date(mime::message_date(headers, std::nullopt), 10000);

    const auto separator = mime::separator_line_date(bytes);
    check_date(separator, 9999);
    (void)mime::has_separator_date_shape(bytes);
    check_date(mime::parse_separator_date(bytes), 9999);
    return 0;
}
