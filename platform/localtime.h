#pragma once
// Conversion of seconds since 1970-01-01 00:00:00 UTC to the calendar fields of
// the process's time zone (the TZ variable, read anew on every call).

#include <cstdint>

namespace platform {

// Broken-down local time, each field signed 32-bit.
struct LocalTime {
    int32_t second;   // 0 to 60
    int32_t minute;   // 0 to 59
    int32_t hour;     // 0 to 23
    int32_t day;      // day of the month, 1 to 31
    int32_t month;    // 0 to 11
    int32_t year;     // years since 1900
    int32_t weekday;  // 0 to 6, Sunday 0
    int32_t yearDay;  // 0 to 365
};

// The last second the conversion accepts: 3001-01-01 07:59:59 UTC, the end of
// the year 3000 eight hours west of UTC.
constexpr int64_t LOCAL_TIME_LAST_SECOND = 32535244799;

// Fills *out for 0 <= seconds <= LOCAL_TIME_LAST_SECOND and returns true;
// outside that range, or when the system cannot convert, every field is -1 and
// the result false. Reentrant.
bool localTime(int64_t seconds, LocalTime* out);

}  // namespace platform
