#include "platform/localtime.h"

#include <time.h>

namespace platform {

bool localTime(int64_t seconds, LocalTime* out) {
    *out = LocalTime{-1, -1, -1, -1, -1, -1, -1, -1};
    // The C library accepts far more than the range the callers rely on.
    if (seconds < 0 || seconds > LOCAL_TIME_LAST_SECOND) {
        return false;
    }
    // localtime_r need not look at TZ again; tzset makes a changed zone count.
    tzset();
    time_t t = time_t(seconds);
    tm fields;
    if (localtime_r(&t, &fields) == nullptr) {
        return false;
    }
    *out = LocalTime{fields.tm_sec, fields.tm_min,  fields.tm_hour, fields.tm_mday,
                     fields.tm_mon, fields.tm_year, fields.tm_wday, fields.tm_yday};
    return true;
}

}  // namespace platform
