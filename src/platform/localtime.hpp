#pragma once
// The machine's local time zone, through the C library (TZ, else the system zone).

#include <cstdint>
#include <optional>

namespace tessivo::platform {

struct CivilTime {
    int64_t year;
    int month, day, hour, minute, second;
};

// The local date and time at an instant (seconds since 1970-01-01 00:00:00 UTC), with the
// offset in force at that instant. The zone is read once, on first use; a program that
// changes TZ afterwards calls tzset() itself. None when the C library cannot represent it.
std::optional<CivilTime> local_time_at(int64_t utc_seconds);

}  // namespace tessivo::platform
