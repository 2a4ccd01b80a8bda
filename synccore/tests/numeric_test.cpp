/*
 * Tests the numeric helpers. One is a total order on floats that places signed NaNs and zeros.
 * Others are saturating and rounding conversions to integer types, min and max that skip NaN, and
 * shortest round-trip text.
 */
#include "synccore/numeric.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace num = synccore::num;

TEST(numeric, total_order_sorts_every_value) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> v{nan, 1.0f, -0.0f, 0.0f, -inf, inf, -1.0f, -nan, 2.5f};
    // Expected order: -NaN, -inf, -1, -0, +0, 1, 2.5, inf, +NaN.
    std::stable_sort(v.begin(), v.end(), num::TotalLess{});
    EXPECT_TRUE(std::signbit(v[0]) && std::isnan(v[0]));
    EXPECT_EQ(v[1], -inf);
    EXPECT_EQ(v[2], -1.0f);
    EXPECT_TRUE(v[3] == 0.0f && std::signbit(v[3]));
    EXPECT_TRUE(v[4] == 0.0f && !std::signbit(v[4]));
    EXPECT_EQ(v[5], 1.0f);
    EXPECT_EQ(v[6], 2.5f);
    EXPECT_EQ(v[7], inf);
    EXPECT_TRUE(std::isnan(v[8]) && !std::signbit(v[8]));
    EXPECT_TRUE(num::total_less(-2.0, -1.0));
    EXPECT_FALSE(num::total_less(1.0, 1.0));
}

TEST(numeric, saturate_and_round) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN gives 0, values beyond the type clamp to its limits, and -2.9 drops its fraction to -2.
    EXPECT_EQ(num::saturate<int32_t>(nan), 0);
    EXPECT_EQ(num::saturate<int32_t>(1e300), INT32_MAX);
    EXPECT_EQ(num::saturate<int32_t>(-1e300), INT32_MIN);
    EXPECT_EQ(num::saturate<uint32_t>(-5.0), 0u);
    EXPECT_EQ(num::saturate<int64_t>(-2.9), -2);
    EXPECT_EQ(num::saturate<uint64_t>(std::numeric_limits<double>::infinity()), UINT64_MAX);
    // Halves go away from zero; the largest double below 0.5 still gives 0, and 300 clamps to 255.
    EXPECT_EQ(num::round_to<int64_t>(2.5), 3);
    EXPECT_EQ(num::round_to<int64_t>(-2.5), -3);
    EXPECT_EQ(num::round_to<int64_t>(0.49999999999999994), 0);
    EXPECT_EQ(num::round_to<uint8_t>(300.0f), 255);
    EXPECT_EQ(num::round_to<int32_t>(nan), 0);
}

TEST(numeric, min_max_ignore_nan_and_texts_round_trip) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(num::fmax(nan, 1.0f), 1.0f);
    EXPECT_EQ(num::fmin(2.0f, nan), 2.0f);
    // 0.1f prints as "0.1", the shortest text that reads back as that float, and exponents keep
    // two digits.
    EXPECT_EQ(num::shortest(0.1), "0.1");
    EXPECT_EQ(num::shortest(0.1f), "0.1");
    EXPECT_EQ(num::shortest(1.0), "1");
    EXPECT_EQ(num::shortest(-1.5e-7), "-1.5e-07");
}
