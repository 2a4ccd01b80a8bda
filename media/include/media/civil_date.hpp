// The one date converter: calendar dates on the proleptic Gregorian calendar to and from days
// since 1970-01-01, after H. Hinnant's days_from_civil and civil_from_days. Neither fails.
#pragma once

#include <cstdint>

namespace media {

struct CivilDate {
    int64_t year = 1970;
    int64_t month = 1;  // 1..12
    int64_t day = 1;    // 1..31
};

// Days since 1970-01-01 of the date; a day past the month's end rolls over into the next month.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);
// The date that many days after (or before) 1970-01-01.
CivilDate civil_from_days(int64_t days);

}  // namespace media
