/*
 * Reads a message's date from its Date header, following the parsing rules its header file
 * attributes to Python's email.utils, or from the date in an mbox separator line. For the header,
 * message_date finds the first Date field, splits it into words with parse_rfc2822_date,
 * range-checks the fields with checked_local, and, when a zone is given, turns the time into UTC
 * seconds with days_from_civil and then back into local time. For a separator line,
 * separator_line_date slides a window until has_separator_date_shape matches, and
 * parse_separator_date then reads and checks the fields strictly. The only state shared is the
 * constant name tables.
 */
#include "mime/date.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "codecs.hpp"
#include "platform/localtime.hpp"
#include "pystr.hpp"

namespace tessivo::mime {
namespace {

// Day words are only skipped in a Date header, but a separator date must begin with one.
constexpr std::array<std::string_view, 7> kDayNames = {"mon", "tue", "wed", "thu",
                                                       "fri", "sat", "sun"};
// Short names sit at indexes 0-11 and long names at 12-23; "may" appears twice, and find returns
// the first, so both spellings give 5.
constexpr std::array<std::string_view, 24> kMonthNames = {
    "jan", "feb",  "mar",  "apr",    "may",       "jun",      "jul",      "aug",
    "sep", "oct",  "nov",  "dec",    "january",   "february", "march",    "april",
    "may", "june", "july", "august", "september", "october",  "november", "december"};

bool is_day_name(std::string_view lowered) {
    return std::find(kDayNames.begin(), kDayNames.end(), lowered) != kDayNames.end();
}

// 1..12, or 0 for a word that names no month.
int month_number(std::string_view lowered) {
    auto found = std::find(kMonthNames.begin(), kMonthNames.end(), lowered);
    if (found == kMonthNames.end()) return 0;
    // A long name folds back onto its month: "june" sits at index 17, giving n = 18 and then 6.
    const int n = static_cast<int>(found - kMonthNames.begin()) + 1;
    return n > 12 ? n - 12 : n;
}

// Offsets in the hhmm form of numeric zones.
std::optional<int64_t> named_zone(std::string_view upper) {
    // Values are in hhmm form, so EST's -500 means five hours west, and zone_seconds turns it into
    // -18000.
    static constexpr std::pair<std::string_view, int64_t> kZones[] = {
        {"UT", 0},     {"UTC", 0},    {"GMT", 0},    {"Z", 0},      {"AST", -400},
        {"ADT", -300}, {"EST", -500}, {"EDT", -400}, {"CST", -600}, {"CDT", -500},
        {"MST", -700}, {"MDT", -600}, {"PST", -800}, {"PDT", -700},
    };
    for (const auto& [name, value] : kZones) {
        if (upper == name) return value;
    }
    return std::nullopt;
}

bool ends_with_comma(std::string_view word) {
    return !word.empty() && word.back() == ',';
}

// hhmm (sign included) to seconds east of UTC; saturates where the seconds leave 64 bits.
int64_t zone_seconds(int64_t hhmm) {
    const bool negative = hhmm < 0;
    // py_int never yields INT64_MIN, so the magnitude fits.
    const int64_t magnitude = negative ? -hhmm : hhmm;
    int64_t hours = 0;
    int64_t total = 0;
    // When multiplying or adding leaves 64 bits, the result saturates to the extreme with the same
    // sign instead of wrapping.
    if (__builtin_mul_overflow(magnitude / 100, int64_t{3600}, &hours) ||
        __builtin_add_overflow(hours, (magnitude % 100) * 60, &total)) {
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return negative ? -total : total;
}

bool is_leap_year(int64_t year) {
    // 2000 is a leap year and 1900 is not.
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int64_t days_in_month(int64_t year, int64_t month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap_year(year)) return 29;
    // Needs a month from 1 to 12, because it indexes the table directly.
    return kDays[month - 1];
}

// The fields of a LocalDateTime as written: year 1-9999, a real calendar day, second below 60.
std::optional<LocalDateTime> checked_local(int64_t year, int64_t month, int64_t day, int64_t hour,
                                           int64_t minute, int64_t second) {
    // Short-circuit order matters here: the month is range-checked before days_in_month indexes
    // its table with it.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > days_in_month(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59) {
        return std::nullopt;
    }
    return LocalDateTime{static_cast<int>(year),   static_cast<int>(month),
                         static_cast<int>(day),    static_cast<int>(hour),
                         static_cast<int>(minute), static_cast<int>(second)};
}

// Days since 1970-01-01 of a proleptic Gregorian date (small years only: 1-9999 here).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    // Counting starts the year in March, so February 29 becomes the last day of the shifted year.
    // For 1970-01-01 this gives year 1969, era 4, year_of_era 369, day_of_year 306 and day_of_era
    // 135080, and 584388 + 135080 - 719468 = 0.
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// Unsigned decimal digits only; none for anything else or beyond 64 bits.
std::optional<int64_t> parse_decimal(std::string_view text) {
    // Signs, blanks and an empty text are all rejected, unlike py_int.
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, int64_t{10}, &value) ||
            __builtin_add_overflow(value, int64_t{c - '0'}, &value)) {
            return std::nullopt;
        }
    }
    return value;
}

// "A" an upper-case ASCII letter, "a" a lower-case one, "9" a digit, "_" a blank or a digit;
// every other byte stands for itself.
constexpr std::string_view kSeparatorDateShape = "Aaa Aaa _9 99:99:99 9999";

}  // namespace

bool has_separator_date_shape(std::string_view text) {
    // Only the first 24 bytes are compared, so anything after the year does not matter.
    if (text.size() < kSeparatorDateShape.size()) return false;
    for (size_t i = 0; i < kSeparatorDateShape.size(); ++i) {
        const char want = kSeparatorDateShape[i];
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        const bool ok = want == 'A'   ? c >= 'A' && c <= 'Z'
                        : want == 'a' ? c >= 'a' && c <= 'z'
                        : want == '9' ? digit
                        : want == '_' ? c == ' ' || digit
                                      : c == want;
        if (!ok) return false;
    }
    return true;
}

std::expected<ParsedDate, DateParseError> parse_rfc2822_date(std::string_view text) {
    // Words are copied into owned strings because later steps trim, split and swap them in place.
    const auto fail = std::unexpected(DateParseError{});
    std::vector<std::string_view> split = pystr::split_ws(text);
    if (split.empty()) return fail;
    std::vector<std::string> words(split.begin(), split.end());

    // A leading word is dropped when it ends in a comma or is a day name. When it only holds a
    // comma inside, as in "Mon,01", the text after the last comma is kept.
    if (ends_with_comma(words[0]) || is_day_name(pystr::to_lower(words[0]))) {
        words.erase(words.begin());
    } else if (const size_t comma = words[0].rfind(','); comma != std::string::npos) {
        words[0].erase(0, comma + 1);
    }
    // The dashed form becomes five words: day, month, year, time and zone.
    if (words.size() == 3) {
        // '01-Jan-24 10:00:00 GMT'
        const std::vector<std::string_view> pieces = pystr::split_on(words[0], '-');
        if (pieces.size() == 3) {
            std::vector<std::string> joined(pieces.begin(), pieces.end());
            joined.push_back(std::move(words[1]));
            joined.push_back(std::move(words[2]));
            words = std::move(joined);
        }
    }
    // Four words mean either a time with the zone joined on, or no zone at all, which becomes an
    // empty zone word. Requiring sign > 0 keeps a word that starts with a sign from being split at
    // position 0.
    if (words.size() == 4) {
        // A zone joined to the time: '10:00:00+0100'.
        const std::string last = words[3];
        size_t sign = last.find('+');
        if (sign == std::string::npos) sign = last.find('-');
        if (sign != std::string::npos && sign > 0) {
            words[3] = last.substr(0, sign);
            words.push_back(last.substr(sign));
        } else {
            words.emplace_back();
        }
    }
    if (words.size() < 5) return fail;
    std::string day = std::move(words[0]);
    std::string month = std::move(words[1]);
    std::string year = std::move(words[2]);
    std::string time = std::move(words[3]);
    std::string zone = std::move(words[4]);
    if (day.empty() || month.empty() || year.empty()) return fail;

    month = pystr::to_lower(month);
    int month_no = month_number(month);
    // The month may come first, as in "Jan 01 ...". In that case the first two words swap roles,
    // and the parse fails only if neither word names a month.
    if (month_no == 0) {
        std::string lowered_day = pystr::to_lower(day);
        day = std::move(month);
        month = std::move(lowered_day);
        month_no = month_number(month);
        if (month_no == 0) return fail;
    }
    if (ends_with_comma(day)) day.pop_back();
    // A year word holding a colon is really the time, so the two words trade places.
    if (const size_t colon = year.find(':'); colon != std::string::npos && colon > 0) {
        std::swap(year, time);
    }
    if (year.empty()) return fail;
    if (ends_with_comma(year)) {
        year.pop_back();
        if (year.empty()) return fail;
    }
    size_t first = 0;
    // A year that does not start with a digit trades places with the zone word.
    if (!pystr::is_digit_char(pystr::next_char(year, first))) std::swap(year, zone);
    if (time.empty()) return fail;
    if (ends_with_comma(time)) time.pop_back();

    std::vector<std::string_view> hms = pystr::split_on(time, ':');
    // Only when there is no colon does a dotted time such as "10.00" split on dots instead.
    if (hms.size() == 1 && time.find('.') != std::string::npos) {
        hms = pystr::split_on(time, '.');
        if (hms.size() != 2 && hms.size() != 3) return fail;
    } else if (hms.size() != 2 && hms.size() != 3) {
        return fail;
    }

    ParsedDate parsed;
    parsed.month = month_no;
    const auto y = pystr::py_int(year);
    if (!y) return fail;
    const auto d = pystr::py_int(day);
    if (!d) return fail;
    const auto hh = pystr::py_int(hms[0]);
    if (!hh) return fail;
    const auto mm = pystr::py_int(hms[1]);
    if (!mm) return fail;
    const auto ss = hms.size() == 3 ? pystr::py_int(hms[2]) : std::optional<int64_t>(0);
    if (!ss) return fail;
    parsed.year = *y;
    parsed.day = *d;
    parsed.hour = *hh;
    parsed.minute = *mm;
    parsed.second = *ss;
    // Two-digit years are windowed: 69 to 99 become 1969 to 1999, and 0 to 68 become 2000 to 2068,
    // so 24 becomes 2024.
    if (parsed.year < 100) parsed.year += parsed.year > 68 ? 1900 : 2000;

    const std::string upper_zone = pystr::to_upper(zone);
    std::optional<int64_t> hhmm = named_zone(upper_zone);
    // A zone that is neither named nor numeric leaves zone_offset empty, and the time is then
    // taken as written. "+0100" reads as 100 and becomes 3600 seconds.
    if (!hhmm) {
        hhmm = pystr::py_int(upper_zone);
        // '-0000': UTC that disclaims knowledge of the writer's zone.
        if (hhmm == 0 && upper_zone.starts_with('-')) hhmm.reset();
    }
    if (hhmm) parsed.zone_offset = zone_seconds(*hhmm);
    return parsed;
}

std::optional<LocalDateTime> message_date(const std::vector<HeaderField>& headers,
                                          std::optional<LocalDateTime> fallback) {
    const HeaderField* field = find_header(headers, "date");
    // Each failure below returns the caller's fallback rather than an error.
    if (field == nullptr) return fallback;
    const std::string text = codecs::decode_ascii_replace(field->value);
    if (text.empty()) return fallback;
    const auto parsed = parse_rfc2822_date(text);
    if (!parsed) return fallback;
    const auto written = checked_local(parsed->year, parsed->month, parsed->day, parsed->hour,
                                       parsed->minute, parsed->second);
    if (!written) return fallback;
    // With no zone, the written time is kept as local time without any conversion.
    if (!parsed->zone_offset) return written;

    const int64_t offset = *parsed->zone_offset;
    // Offsets of a day or more, including saturated ones, are rejected before they enter the
    // arithmetic.
    if (offset > 86399 || offset < -86399) return fallback;
    // Subtracting the offset gives UTC: 2024-01-01 10:00:00 at +0100 (3600) is 09:00:00 UTC.
    const int64_t utc = days_from_civil(written->year, written->month, written->day) * 86400 +
                        int64_t{written->hour} * 3600 + int64_t{written->minute} * 60 +
                        written->second - offset;
    // The conversion goes through platform::local_time_at, and the fallback is used when it gives
    // no result.
    const auto local = platform::local_time_at(utc);
    if (!local) return fallback;
    // A zone with leap seconds may name second 60; the day has no room for it here.
    return LocalDateTime{
        static_cast<int>(local->year), local->month, local->day, local->hour, local->minute,
        std::min(local->second, 59)};
}

std::optional<LocalDateTime> separator_line_date(std::string_view line) {
    constexpr size_t kLength = kSeparatorDateShape.size();
    if (line.size() < kLength) return std::nullopt;
    // Only the first window that has the shape is parsed. If that parse fails, the result is none,
    // even when a later window would match.
    for (size_t at = 0; at + kLength <= line.size(); ++at) {
        const std::string_view window = line.substr(at, kLength);
        if (has_separator_date_shape(window)) return parse_separator_date(window);
    }
    return std::nullopt;
}

std::optional<LocalDateTime> parse_separator_date(std::string_view text) {
    // Double blanks are collapsed into one, so a blank-padded day such as "Jan  5" still splits
    // into exactly five fields.
    std::string single;
    single.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        single.push_back(text[i]);
        if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ') ++i;
    }
    const std::vector<std::string_view> fields = pystr::split_on(single, ' ');
    if (fields.size() != 5) return std::nullopt;
    if (!is_day_name(pystr::to_lower(fields[0]))) return std::nullopt;
    const std::string month_name = pystr::to_lower(fields[1]);
    const int month = month_number(month_name);
    // Only the short names, in their first position.
    if (month == 0 || kMonthNames[static_cast<size_t>(month) - 1] != month_name)
        return std::nullopt;
    // A day has one or two digits; a longer field such as "005" is refused before it is parsed.
    if (fields[2].size() > 2) return std::nullopt;
    const auto day = parse_decimal(fields[2]);
    if (!day || *day < 1 || *day > 31) return std::nullopt;
    const std::vector<std::string_view> hms = pystr::split_on(fields[3], ':');
    if (hms.size() != 3) return std::nullopt;
    const auto hour = parse_decimal(hms[0]);
    const auto minute = parse_decimal(hms[1]);
    const auto second = parse_decimal(hms[2]);
    if (!hour || !minute || !second || *hour >= 24 || *minute >= 60 || *second >= 62) {
        return std::nullopt;
    }
    // The year is read without a length limit, and checked_local then keeps it within 1 to 9999.
    const auto year = parse_decimal(fields[4]);
    if (!year) return std::nullopt;
    return checked_local(*year, month, *day, *hour, *minute, *second);
}

}  // namespace tessivo::mime
