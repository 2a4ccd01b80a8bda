// The quick forms of the engine's sums give the values of their plain forms bit for bit: a
// window against a run of lags (baseline and AVX), and the ranks a sound gate reads off a clip's
// levels by selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "fft_dispatch.hpp"
#include "signal_gen.hpp"
#include "sound_gate.hpp"
#include "window_dot.hpp"

namespace synccore {
namespace {

TEST(window_sums, every_lag_is_summed_as_its_window_alone) {
    for (const bool wide : {true, false}) {
        fft::allow_wide_vectors(wide);
        for (const int64_t n : {8000, 8003, 3})
            for (const int64_t lags : {1, 3, 4, 7, 8, 9, 17, 401}) {
                const auto x = testsig::noise(static_cast<std::size_t>(n), 11);
                const auto y = testsig::noise(static_cast<std::size_t>(n + lags), 12);
                const std::vector<double> xd(x.begin(), x.end()), yd(y.begin(), y.end());
                std::vector<double> got(static_cast<std::size_t>(lags));
                drift::dots(xd.data(), yd.data(), n, lags, got.data());
                std::size_t differ = 0;
                for (int64_t k = 0; k < lags; ++k) {
                    const double expected = drift::dot(x.data(), y.data() + k, n);
                    differ += std::memcmp(&expected, &got[static_cast<std::size_t>(k)], sizeof expected) != 0;
                }
                EXPECT_EQ(differ, 0u) << n << " values, " << lags << " lags" << (wide ? " wide" : " baseline");
            }
    }
    fft::allow_wide_vectors(true);
}

// The gate as it was first written: the two ranks off a full sort.
struct SortedGate {
    double floor = 0;
    bool all = true;
    explicit SortedGate(std::vector<float> v) {
        std::sort(v.begin(), v.end(), num::TotalLess{});
        auto at = [&](double share) {
            return static_cast<double>(v[static_cast<std::size_t>(share * static_cast<double>(v.size() - 1))]);
        };
        floor = std::fmax(at(0.1), SoundGate::silence);
        all = !(at(0.99) >= SoundGate::quiet_range * floor);
    }
};

TEST(sound_gate, hears_what_the_ranks_of_a_full_sort_hear) {
    // Room tone with stretches of sound, repeated values, signed zeros and a NaN, of lengths
    // whose ranks fall on either side of ties.
    for (const std::size_t n : {1u, 2u, 11u, 100u, 1001u, 30000u}) {
        const auto hiss = testsig::noise(n, 21);
        std::vector<float> levels(n);
        for (std::size_t i = 0; i < n; ++i)
            levels[i] = (i / 50) % 3 == 0 ? 0.5f + 0.25f * hiss[i] : std::round(100.0f * std::fabs(hiss[i])) * 1e-4f;
        if (n > 10) {
            levels[3] = -0.0f;
            levels[7] = std::numeric_limits<float>::quiet_NaN();
        }
        const SoundGate gate(levels);
        const SortedGate expected(levels);
        EXPECT_EQ(gate.throughout(), expected.all) << n;
        for (const double at : {0.0, 1e-4, 4e-4, 3.9 * expected.floor, 4.0 * expected.floor, 4.1 * expected.floor, 1.0})
            EXPECT_EQ(gate.heard(at), expected.all || at >= SoundGate::above_floor * expected.floor)
                << n << " at " << at;
    }
}

}  // namespace
}  // namespace synccore
