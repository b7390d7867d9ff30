/*
 * Converts a UTC instant to local civil time through localtime_r, reading the zone once with
 * tzset, and gives none when the instant does not fit time_t or the conversion fails.
 */
#include "platform/localtime.hpp"

#include <ctime>
#include <limits>

namespace tessivo::platform {

std::optional<CivilTime> local_time_at(int64_t utc_seconds) {
    // localtime_r need not read TZ itself.
    [[maybe_unused]] static const bool zone_read = (tzset(), true);
    // Where time_t is 32 bits, a larger instant would wrap in the cast below, so it is refused
    // instead.
    if (utc_seconds < std::numeric_limits<time_t>::min() ||
        utc_seconds > std::numeric_limits<time_t>::max()) {
        return std::nullopt;
    }
    const time_t t = static_cast<time_t>(utc_seconds);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
    // tm_year counts from 1900 and tm_mon from 0; the year is widened first so adding 1900 cannot
    // overflow int.
    return CivilTime{static_cast<int64_t>(tm.tm_year) + 1900,
                     tm.tm_mon + 1,
                     tm.tm_mday,
                     tm.tm_hour,
                     tm.tm_min,
                     tm.tm_sec};
}

}  // namespace tessivo::platform
