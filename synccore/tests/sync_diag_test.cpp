// Notations of the run's diagnostic lines and the VDEBUG switch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "diag.hpp"

using namespace synccore;

// Each case pairs a double with the exact text debug_number must give: whole numbers keep ".0",
// -0.0 keeps its sign, NaN reads "NaN", and 0.1 + 0.2 keeps every digit that tells it apart from
// 0.3.
TEST(sync_diag, debug_number_keeps_a_decimal_point) {
    const struct {
        double x;
        const char* text;
    } cases[] = {{2.0, "2.0"},
                 {60.0, "60.0"},
                 {0.25, "0.25"},
                 {-3.0, "-3.0"},
                 {2.38956, "2.38956"},
                 {0.1 + 0.2, "0.30000000000000004"},
                 {std::numeric_limits<double>::quiet_NaN(), "NaN"},
                 // Whole numbers the shortest form would write with an exponent stay decimal.
                 {100000.0, "100000.0"},
                 {-3000000.0, "-3000000.0"},
                 {0.0001, "0.0001"},
                 {-0.0, "-0.0"}};
    for (const auto& c : cases) EXPECT_EQ(diag::debug_number(c.x), c.text);
}

// The minus sign survives rounding to zero, and the tie 7.25 goes down to "7.2".
TEST(sync_diag, one_decimal) {
    EXPECT_EQ(diag::one_decimal(110.0f), "110.0");
    EXPECT_EQ(diag::one_decimal(-0.04f), "-0.0");
    EXPECT_EQ(diag::one_decimal(7.25f), "7.2");
}

// Empty text and "0" both count as set, while text with a 0xFF byte counts as unset; the last
// unsetenv keeps the process-wide variable from reaching other tests.
TEST(sync_diag, vdebug_counts_as_set_for_any_valid_text) {
    unsetenv("VDEBUG");
    EXPECT_FALSE(diag::vdebug_set());
    setenv("VDEBUG", "", 1);
    EXPECT_TRUE(diag::vdebug_set());
    setenv("VDEBUG", "0", 1);
    EXPECT_TRUE(diag::vdebug_set());
    setenv("VDEBUG", "bad\xFF", 1);
    EXPECT_FALSE(diag::vdebug_set());
    unsetenv("VDEBUG");
}
