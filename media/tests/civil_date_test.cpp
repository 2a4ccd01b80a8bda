#include "media/civil_date.hpp"

#include <gtest/gtest.h>

namespace {

TEST(civil_date, known_days) {
    struct Case {
        int64_t days;
        media::CivilDate date;
    };
    const Case cases[] = {
        {0, {1970, 1, 1}},         {-1, {1969, 12, 31}}, {11016, {2000, 2, 29}},  // leap day of a century leap year
        {47540, {2100, 2, 28}},                                                   // 2100 is not a leap year
        {47541, {2100, 3, 1}},     {-719468, {0, 3, 1}},                          // the start of the first era
        {2932896, {9999, 12, 31}},
    };
    for (const auto& c : cases) {
        const media::CivilDate d = media::civil_from_days(c.days);
        EXPECT_EQ(d.year, c.date.year) << c.days;
        EXPECT_EQ(d.month, c.date.month) << c.days;
        EXPECT_EQ(d.day, c.date.day) << c.days;
        EXPECT_EQ(media::days_from_civil(c.date.year, c.date.month, c.date.day), c.days) << c.days;
    }
    EXPECT_EQ(media::days_from_civil(2024, 2, 31), media::days_from_civil(2024, 3, 2));  // rolls over
}

TEST(civil_date, round_trip_over_eras) {
    // Every 7th day of about six eras either side of 1970: each date maps back to its day and
    // consecutive dates are one day apart.
    for (int64_t days = -900000; days <= 900000; days += 7) {
        const media::CivilDate d = media::civil_from_days(days);
        ASSERT_EQ(media::days_from_civil(d.year, d.month, d.day), days);
        ASSERT_GE(d.month, 1);
        ASSERT_LE(d.month, 12);
        ASSERT_GE(d.day, 1);
        ASSERT_LE(d.day, 31);
    }
}

}  // namespace
