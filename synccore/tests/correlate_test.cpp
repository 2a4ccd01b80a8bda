#include "synccore/correlate.hpp"
#include "synccore/features.hpp"

#include "correlate_workspace.hpp"
#include "fft_dispatch.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "signal_gen.hpp"

namespace synccore {
namespace {

using correlate::best_match;
using correlate::best_match_in;

constexpr float frame_s = 1.0f / 62.5f;

using testsig::slice;

// A smooth series (random bumps about 20 frames wide), whose score curve has broad peaks.
std::vector<float> smooth(std::size_t n, uint32_t seed) {
    const auto raw = testsig::noise(n + 40, seed);
    std::vector<float> out(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < 40; ++j) out[i] += raw[i + j] * float(std::sin(M_PI * double(j) / 40.0));
    return out;
}

TEST(correlate_xcorr, small_series_by_hand) {
    // Entry i is lag i - (lb - 1): sum of a[m + L] * b[m].
    const std::vector<float> a{1, 2, 3}, b{1, 1};
    const auto c = correlate::xcorr(a, b);
    const std::vector<float> expected{1, 3, 5, 3};
    ASSERT_EQ(c.size(), expected.size());
    for (std::size_t i = 0; i < c.size(); ++i) EXPECT_NEAR(c[i], expected[i], 1e-5f) << i;
    EXPECT_TRUE(correlate::xcorr({}, b).empty());
    EXPECT_TRUE(correlate::xcorr(a, {}).empty());
}

TEST(correlate_xcorr, matches_the_direct_sum) {
    const auto a = testsig::noise(300, 1), b = testsig::noise(77, 2);
    const auto c = correlate::xcorr(a, b);
    ASSERT_EQ(c.size(), 376u);
    for (std::size_t i = 0; i < c.size(); ++i) {
        const long lag = long(i) - 76;
        double sum = 0;
        for (long m = 0; m < 77; ++m)
            if (m + lag >= 0 && m + lag < 300) sum += double(a[std::size_t(m + lag)]) * b[std::size_t(m)];
        EXPECT_NEAR(c[i], sum, 1e-4) << "lag " << lag;
    }
}

TEST(correlate_xcorr, long_against_short_in_blocks_matches_the_direct_sum) {
    // A recorder against a camera clip a tenth its length, either way round: correlated in blocks
    // of a transform a few times the clip's length, never the recorder's whole length.
    const auto longer = testsig::noise(40000, 5), shorter = testsig::noise(1900, 6);
    ASSERT_EQ(correlate::block_points(longer.size(), shorter.size()), 8192u);
    ASSERT_EQ(correlate::block_points(300, 77), 0u);
    for (const bool long_first : {true, false}) {
        const auto& a = long_first ? longer : shorter;
        const auto& b = long_first ? shorter : longer;
        const auto c = correlate::xcorr(a, b);
        ASSERT_EQ(c.size(), a.size() + b.size() - 1);
        const long la = long(a.size()), lb = long(b.size());
        // Sums of 1900 products, about 44 in size: float transforms of either kind stay within
        // 1e-2 of them.
        for (std::size_t i = 0; i < c.size(); i += 37) {
            const long lag = long(i) - (lb - 1);
            double sum = 0;
            for (long m = std::max(0L, -lag); m < lb && m + lag < la; ++m)
                sum += double(a[std::size_t(m + lag)]) * b[std::size_t(m)];
            EXPECT_NEAR(c[i], sum, 1e-2) << "lag " << lag << (long_first ? " long first" : " short first");
        }
    }
}

TEST(correlate_best_match, series_shorter_than_the_minimum_overlap_never_match) {
    const auto long_series = testsig::noise(5000, 3), short_series = testsig::noise(249, 4);
    EXPECT_FALSE(best_match(long_series, short_series, 250));
    EXPECT_FALSE(best_match(short_series, long_series, 250));
    EXPECT_TRUE(best_match(long_series, short_series, 249));
}

TEST(correlate_best_match, identical_series_peak_at_lag_zero) {
    const auto a = testsig::noise(1000, 5);
    const auto m = best_match(a, a, 250);
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->offset_s, 0.0f, 0.01f * frame_s);
    EXPECT_FLOAT_EQ(m->overlap_s, 1000 / 62.5f);
    EXPECT_EQ(m->n_lags, 2u * (1000 - 250) + 1);
    EXPECT_EQ(m->noise_lags, m->n_lags - 251);  // all but the peak and 125 lags each side
    EXPECT_GT(m->confidence, 10.0f);
    EXPECT_GT(m->confidence, 3.0f * m->second_peak);
    // corr_per_frame at lag 0 of a with itself is its mean square.
    double sq = 0;
    for (float x : a) sq += double(x) * x;
    EXPECT_NEAR(m->corr_per_frame, sq / 1000.0, 1e-4);
}

TEST(correlate_best_match, b_starting_100_frames_into_a_is_1_6_s_later) {
    const auto a = testsig::noise(3000, 6);
    const auto b = slice(a, 100, 2000);
    const auto m = best_match(a, b, 250);
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->offset_s, 1.6f, 0.05f * frame_s);
    EXPECT_FLOAT_EQ(m->overlap_s, 2000 / 62.5f);
    // And the other way round: a starts 1.6 s before b.
    const auto back = best_match(b, a, 250);
    ASSERT_TRUE(back);
    EXPECT_NEAR(back->offset_s, -1.6f, 0.05f * frame_s);
}

TEST(correlate_best_match, tiny_series_table) {
    struct Case {
        const char* what;
        std::vector<float> a, b;
        uint64_t min_overlap;
        float offset_frames;  // expected refined lag
        float confidence;
    };
    const Case cases[] = {
        // Equal scores at lags 0 and 3: the lowest lag wins; a first-entry peak is not refined.
        {"tie keeps the lowest lag", {1, 0, 0, 1}, {1}, 1, 0.0f, 1000.0f},
        // Peak on the last lag: not refined.
        {"last lag", {0, 0, 1}, {1}, 1, 2.0f, 1000.0f},
        // Scores 1, 3, 2 around lag 2: d = -3, shift 0.5 * (1 - 2) / -3 = 1/6.
        {"parabolic refinement", {0, 1, 3, 2, 0}, {1}, 1, 2.0f + 1.0f / 6.0f, 3000.0f},
    };
    for (const auto& c : cases) {
        const auto m = best_match(c.a, c.b, c.min_overlap);
        ASSERT_TRUE(m) << c.what;
        EXPECT_NEAR(m->offset_s * 62.5f, c.offset_frames, 1e-4f) << c.what;
        // No lag lies more than 125 from the peak: the noise level is its floor.
        EXPECT_EQ(m->noise_lags, 0u) << c.what;
        EXPECT_EQ(m->second_peak, 0.0f) << c.what;
        EXPECT_NEAR(m->confidence, c.confidence, 1e-2f) << c.what;
    }
}

TEST(correlate_best_match, no_lag_with_enough_overlap_scores_nothing) {
    // Both series reach the minimum, yet when every lag overlaps fully and scores -inf or NaN
    // there is no peak; NaN input scores NaN everywhere.
    const std::vector<float> a(100, std::numeric_limits<float>::quiet_NaN());
    EXPECT_FALSE(best_match(a, a, 10));
}

TEST(correlate_best_match_in, empty_or_single_lag_windows) {
    const auto a = testsig::noise(2000, 7);
    const auto b = slice(a, 300, 400);
    EXPECT_FALSE(best_match_in(a, b, 250, 301, 300));  // lo > hi
    const auto single = best_match_in(a, b, 250, 500, 500);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->n_lags, 1u);
    // That lag, refined at most half a frame by its neighbours outside the window.
    EXPECT_NEAR(single->offset_s * 62.5f, 500.0f, 0.5f);
    // A window whose lags never reach the minimum overlap.
    EXPECT_FALSE(best_match_in(a, b, 250, 1800, 1900));
    EXPECT_FALSE(best_match_in(a, b, 250, -400, -200));
}

TEST(correlate_best_match_in, finds_the_true_lag_of_a_long_series_through_the_crop) {
    const auto a = testsig::noise(20000, 8);
    const auto b = slice(a, 12000, 500);
    const auto m = best_match_in(a, b, 250, 11990, 12010);
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->offset_s, 12000 / 62.5f, 0.05f * frame_s);
    EXPECT_EQ(m->n_lags, 21u);
    EXPECT_FLOAT_EQ(m->overlap_s, 500 / 62.5f);
    // The crop keeps 1875 frames each side: the noise comes from that span.
    EXPECT_GT(m->noise_lags, 3000u);
}

TEST(correlate_best_match_in, whole_range_window_equals_best_match) {
    // Extreme bounds must neither overflow nor change the search.
    const auto a = testsig::noise(1500, 9), b = testsig::noise(700, 10);
    const auto whole = best_match(a, b, 200);
    const auto in = best_match_in(a, b, 200, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    ASSERT_TRUE(whole && in);
    EXPECT_EQ(in->offset_s, whole->offset_s);
    EXPECT_EQ(in->n_lags, whole->n_lags);
    EXPECT_EQ(in->noise_lags, whole->noise_lags);
    EXPECT_EQ(in->confidence, whole->confidence);
    EXPECT_EQ(in->second_peak, whole->second_peak);
}

TEST(correlate_best_match_in, higher_score_outside_the_window_is_noise_but_not_second_peak) {
    // With b a single 1, every lag's score is a's value there, so the statistics can be
    // worked by hand. Window 300..560, peak 5 at lag 400; noise lags lie below 275 or above
    // 525 (349 of the 600 lags): 50 at lag 100 (outside) and 2 at lag 550 (inside).
    std::vector<float> a(600, 0.0f);
    a[100] = 50.0f;
    a[400] = 5.0f;
    a[550] = 2.0f;
    const std::vector<float> b{1.0f};
    const auto m = best_match_in(a, b, 1, 300, 560);
    ASSERT_TRUE(m);
    const float noise = std::sqrt((50.0f * 50.0f + 2.0f * 2.0f) / 349.0f);
    EXPECT_NEAR(m->offset_s, 400 / 62.5f, 1e-5f);
    EXPECT_EQ(m->n_lags, 261u);
    EXPECT_EQ(m->noise_lags, 349u);
    EXPECT_NEAR(m->confidence, 5.0f / noise, 1e-4f);
    EXPECT_NEAR(m->second_peak, 2.0f / noise, 1e-4f);
    // The whole search takes the outside value as its peak instead.
    const auto whole = best_match(a, b, 1);
    ASSERT_TRUE(whole);
    EXPECT_NEAR(whole->offset_s, 100 / 62.5f, 1e-5f);
}

TEST(correlate_best_match_in, edge_peak_on_a_rising_slope_is_not_refined) {
    // The true lag is 300; the window 303..400 sits on the falling flank of a broad peak, so
    // its best lag is 303, whose outside neighbour 302 scores higher. The lag must stay
    // within the window's half-frame margins.
    const auto a = smooth(3000, 12);
    const auto b = slice(a, 300, 600);
    const auto m = best_match_in(a, b, 200, 303, 400);
    ASSERT_TRUE(m);
    EXPECT_GE(m->offset_s * 62.5f, 302.5f);
    EXPECT_LE(m->offset_s * 62.5f, 400.5f);
    EXPECT_FLOAT_EQ(m->offset_s, 303 / 62.5f);
    // Same on the low edge.
    const auto low = best_match_in(a, b, 200, 200, 297);
    ASSERT_TRUE(low);
    EXPECT_FLOAT_EQ(low->offset_s, 297 / 62.5f);
}

}  // namespace
}  // namespace synccore

namespace synccore {
namespace {

// The wide vector passes change nothing: best_match on random series and the envelope of random
// audio give the same bits with them and with the baseline passes, and a reused workspace gives
// the same as a fresh one.
TEST(correlate_best_match, same_bits_with_every_vector_path_and_workspace) {
    const auto audio = testsig::noise(8000 * 20, 11);
    for (std::size_t la : {3000u, 20000u}) {
        const auto a = testsig::noise(la, 21), b = testsig::noise(1200, 22);
        fft::allow_wide_vectors(true);
        const auto wide = correlate::best_match(a, b, 100);
        const auto env_wide = features::envelope(audio);
        fft::allow_wide_vectors(false);
        correlate::Workspace fresh;
        const auto base = correlate::best_match(a, b, 100, fresh);
        const auto env_base = features::envelope(audio);
        fft::allow_wide_vectors(true);
        ASSERT_TRUE(wide && base);
        EXPECT_EQ(std::memcmp(&wide->offset_s, &base->offset_s, sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(&wide->confidence, &base->confidence, sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(&wide->second_peak, &base->second_peak, sizeof(float)), 0);
        EXPECT_EQ(wide->noise_lags, base->noise_lags);
        ASSERT_EQ(env_wide.features.size(), env_base.features.size());
        EXPECT_EQ(std::memcmp(env_wide.features.data(), env_base.features.data(), env_wide.features.size() * 4), 0);
    }
}

// Windows searched across one long series with its block transforms kept give the bits each
// search alone gives: windows of one length in turn, then of another (the kept transforms are
// made again), then a window too short to match.
TEST(correlate_best_match, searches_across_a_series_with_its_blocks_kept_match_each_alone) {
    const auto a = testsig::noise(60000, 31);
    correlate::BlockSpectra kept;
    correlate::Workspace ws;
    for (const std::size_t at : {500u, 31000u, 58000u, 1200u})
        for (const std::size_t len : {1250u, 1300u, 40u}) {
            const auto b = slice(a, at, len);
            const auto across = correlate::best_match_across(a, b, 100, kept, ws);
            const auto alone = correlate::best_match(a, b, 100);
            ASSERT_EQ(across.has_value(), alone.has_value()) << at << " " << len;
            if (!alone) continue;
            EXPECT_EQ(std::memcmp(&across->offset_s, &alone->offset_s, sizeof(float)), 0) << at << " " << len;
            EXPECT_EQ(std::memcmp(&across->confidence, &alone->confidence, sizeof(float)), 0) << at << " " << len;
            EXPECT_EQ(std::memcmp(&across->second_peak, &alone->second_peak, sizeof(float)), 0) << at << " " << len;
            EXPECT_EQ(across->noise_lags, alone->noise_lags);
        }
    EXPECT_FALSE(kept.blocks.empty());
}

}  // namespace
}  // namespace synccore
