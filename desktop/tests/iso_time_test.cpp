// Recording times between their stored text and seconds since 1970.
#include "quillet/iso_time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quillet {
namespace {

TEST(parse_iso, table) {
    const double noon = 1709294400.0;  // 2024-03-01T12:00:00Z
    struct Case {
        const char* text;
        std::optional<double> want;
    };
    const std::vector<Case> cases = {
        {"2024-03-01T12:00:00", noon},
        {"2024-03-01T12:00:00Z", noon},
        {"2024-03-01 12:00:00", noon},  // separators are not checked
        {"~~2024-03-01T12:00:00", noon},
        {"2024-03-01T12:00:00.250Z", noon + 0.25},
        {"2024-03-01T12:00:00.5", noon + 0.5},
        {"2024-03-01T12:00:00.25abc", noon + 0.25},
        // A zone suffix names an instant; one that does not read is ignored.
        {"2024-03-01T12:00:00.000000Z", noon},
        {"2024-03-01T14:00:00+02:00", noon},
        {"2024-03-01T07:00:00-0500", noon},
        {"2024-03-01T13:00:00+01", noon},
        {"2024-03-01T12:00:00-00:00", noon},
        {"2024-03-01T13:00:00.250+01:00", noon + 0.25},
        {"2024-03-01T00:30:00+01:00", noon - 45000.0},  // the day before in UTC
        {"2024-03-01T01:30:00+13:30", noon - 86400.0},
        {"2024-03-01T12:00:00+24:00", noon},
        {"2024-03-01T12:00:00+02:60", noon},
        {"2024-03-01T12:00:00+2", noon},
        {"2024-03-01T12:00:00+02:00x", noon},
        {"2024-03-01T12:00:00 UTC", noon},
        {"2024-03-01T12:00:00.", noon},
        {"2024-02-31T12:00:00", noon + 86400.0},  // 31 February rolls over to 2 March
        {"2024-+3-01T12:00:00", noon},            // a sign is part of a number
        {"1969-12-31T23:59:59", -1.0},
        {"1970-01-01T00:00:00", 0.0},
        {"2000-02-29T00:00:00", 951782400.0},
        {"2024-03-01T12:00:0", std::nullopt},  // 18 bytes
        {" 2024-03-01T12:00:00", std::nullopt},
        {"2024-03-01T1 :00:00", std::nullopt},
        {"2024-03-01T12:00:+", std::nullopt},
        {"2024-13-01T12:00:00", std::nullopt},
        {"2024-00-01T12:00:00", std::nullopt},
        {"2024-03-00T12:00:00", std::nullopt},
        {"2024-03-32T12:00:00", std::nullopt},
        {"2024-03-01T12:00:0x", std::nullopt},
        {"2024-03-01T12:00:++", std::nullopt},
        {"\xff\xfe\xfd\xfc-03-01T12:00:00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = jobs::parse_iso(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (c.want) {
            EXPECT_DOUBLE_EQ(*got, *c.want) << c.text;
        }
    }
}

TEST(unix_to_iso, formats_utc_calendar_time) {
    struct Case {
        double unix_s;
        const char* expected;
    };
    const Case cases[] = {
        {0.0, "1970-01-01T00:00:00"},
        {0.999, "1970-01-01T00:00:00"},
        {-0.5, "1969-12-31T23:59:59"},
        {951782400.0, "2000-02-29T00:00:00"},   // leap day of a century leap year
        {4107542399.0, "2100-02-28T23:59:59"},  // 2100 is not a leap year
        {4107542400.0, "2100-03-01T00:00:00"},
        {1714557660.25, "2024-05-01T10:01:00"},
        {253402300799.0, "9999-12-31T23:59:59"},
    };
    for (const auto& tc : cases) EXPECT_EQ(jobs::unix_to_iso(tc.unix_s), tc.expected) << tc.unix_s;
}

}  // namespace
}  // namespace quillet
