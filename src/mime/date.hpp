#pragma once
// The date of a message: its Date header read as Python's email.utils reads it and turned into
// local time, or the date Thunderbird wrote into the mbox separator line.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "mime/message.hpp"

namespace tessivo::mime {

// A local date and time of day in whole seconds, without zone.
struct LocalDateTime {
    int year = 1;  // 1..9999 as read; a zone conversion may carry it one day beyond
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    friend auto operator<=>(const LocalDateTime&, const LocalDateTime&) = default;
};

// A date text as read, before any range check.
struct ParsedDate {
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Seconds east of UTC; none without a readable zone or for "-0000". A numeric zone too
    // large to express in seconds saturates (it is far beyond any real zone either way).
    std::optional<int64_t> zone_offset;
    friend bool operator==(const ParsedDate&, const ParsedDate&) = default;
};

struct DateParseError {};

// Python's email.utils._parsedate_tz, failures as values.
std::expected<ParsedDate, DateParseError> parse_rfc2822_date(std::string_view text);

// The first Date header in local time, or `fallback` when it gives no valid date.
std::optional<LocalDateTime> message_date(const std::vector<HeaderField>& headers,
                                          std::optional<LocalDateTime> fallback);

// The "Www Mmm dD hh:mm:ss yyyy" date in an mbox separator line (bytes, no LF), as written.
std::optional<LocalDateTime> separator_line_date(std::string_view line);
std::optional<LocalDateTime> parse_separator_date(std::string_view text);
// Whether `text` starts with the separator line's date shape "Www Mmm dD hh:mm:ss yyyy": ASCII
// letters in the case shown, digits, a blank or digit for "d", the blanks and colons as shown.
bool has_separator_date_shape(std::string_view text);

}  // namespace tessivo::mime
