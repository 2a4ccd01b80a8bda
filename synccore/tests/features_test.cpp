#include "synccore/features.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <thread>

#include "signal_gen.hpp"

namespace synccore {
namespace {

// Mean and population spread of a series, in double precision.
std::pair<double, double> mean_spread(const std::vector<float>& v) {
    double sum = 0, sq = 0;
    for (float x : v) sum += x;
    const double mean = sum / double(v.size());
    for (float x : v) sq += (x - mean) * (x - mean);
    return {mean, std::sqrt(sq / double(v.size()))};
}

TEST(features_band_edges, match_the_published_table) {
    const std::array<uint32_t, 33> expected{4,  5,  6,  7,  8,  9,  10, 11, 12,  13,  14,  16,  19,  21,  24,  27, 31,
                                            36, 41, 46, 53, 60, 69, 79, 90, 102, 116, 133, 151, 173, 197, 225, 256};
    EXPECT_EQ(features::band_edges(), expected);
}

TEST(features_envelope, frame_counts) {
    struct Case {
        std::size_t samples, frames;
    };
    const Case cases[] = {
        {0, 0},   {511, 0},    // shorter than one frame: nothing analysed
        {512, 1}, {639, 1},    // a partial hop is not analysed
        {640, 2}, {8000, 59},  // one second: (8000 - 512) / 128 + 1
    };
    for (const auto& c : cases) {
        EXPECT_EQ(features::frame_count(c.samples), c.frames) << c.samples;
        const auto env = features::envelope(testsig::noise(c.samples, 1));
        EXPECT_EQ(env.features.size(), c.frames) << c.samples;
        EXPECT_EQ(env.rms.size(), c.frames) << c.samples;
    }
}

TEST(features_envelope, one_frame_has_feature_zero_and_the_rms_of_its_samples) {
    const auto samples = testsig::noise(512, 3);
    double sq = 0;
    for (float s : samples) sq += double(s) * s;
    const auto env = features::envelope(samples);
    ASSERT_EQ(env.features.size(), 1u);
    EXPECT_EQ(env.features[0], 0.0f);
    EXPECT_NEAR(env.rms[0], std::sqrt(sq / 512.0), 1e-5);
}

TEST(features_envelope, silence_gives_zeros) {
    const auto env = features::envelope(std::vector<float>(8000, 0.0f));
    for (std::size_t k = 0; k < env.features.size(); ++k) {
        EXPECT_EQ(env.features[k], 0.0f) << k;
        EXPECT_EQ(env.rms[k], 0.0f) << k;
    }
}

TEST(features_envelope, rms_uses_the_raw_samples_not_the_windowed_ones) {
    const auto env = features::envelope(std::vector<float>(4000, 0.5f));
    for (float r : env.rms) EXPECT_FLOAT_EQ(r, 0.5f);
}

// Silence with a short noise burst at the start of every second from 1 s on.
std::vector<float> clicks(std::size_t seconds) {
    std::vector<float> audio(8000 * seconds, 0.0f);
    const auto burst = testsig::noise(800, 9);
    for (std::size_t sec = 1; sec < seconds; ++sec)
        std::copy(burst.begin(), burst.end(), audio.begin() + long(sec * 8000));
    return audio;
}

TEST(features_envelope, features_are_standardised_but_not_bounded_by_the_clamp) {
    for (const auto& audio : {testsig::Bursts(30.0, 5).render(8000.0, 30.0), clicks(30)}) {
        const auto env = features::envelope(audio);
        const auto [mean, spread] = mean_spread(env.features);
        EXPECT_NEAR(mean, 0.0, 1e-4);
        EXPECT_NEAR(spread, 1.0, 1e-4);
    }
    // Sparse onsets: the second standardisation stretches the clamped values past 4.
    const auto env = features::envelope(clicks(30));
    EXPECT_GT(*std::max_element(env.features.begin(), env.features.end()), 4.0f);
}

TEST(features_envelope, onsets_peak_at_the_frames_where_sound_starts) {
    // Clicks of noise once per second in silence: frame k covers samples 128k..128k+511, so a
    // burst starting at sample s first enters frame ceil((s - 511) / 128); its flux peaks
    // within the next four frames (the window's rising half).
    const auto env = features::envelope(clicks(6));
    for (std::size_t sec = 1; sec < 6; ++sec) {
        const std::size_t first = (sec * 8000 - 511 + 127) / 128;
        const auto peak =
            std::max_element(env.features.begin() + long(first) - 10, env.features.begin() + long(first) + 10);
        const auto k = std::size_t(peak - env.features.begin());
        EXPECT_GE(k, first) << sec;
        EXPECT_LE(k, first + 4) << sec;
        EXPECT_GT(*peak, 2.0f) << sec;
    }
}

TEST(features_envelope, result_does_not_depend_on_what_came_before) {
    // The call keeps no state between clips.
    const auto a = testsig::noise(9000, 21), b = testsig::Bursts(2.0, 4).render(8000.0, 2.0);
    const auto first = features::envelope(a);
    features::envelope(b);
    const auto again = features::envelope(a);
    EXPECT_EQ(first.features, again.features);
    EXPECT_EQ(first.rms, again.rms);
}

// The per-frame stage computed in parts (on their own threads), then finished, equals the
// one-piece envelope bit for bit: parts of one frame, odd cuts, a cut at the last frame.
TEST(features_envelope_threaded, parts_equal_the_one_piece_envelope) {
    const auto samples = testsig::noise(8000 * 7 + 301, 33);
    const auto whole = features::envelope(samples);
    const std::size_t frames = features::frame_count(samples.size());
    ASSERT_EQ(whole.features.size(), frames);
    const std::vector<std::vector<std::size_t>> splits = {
        {0, frames / 2, frames}, {0, 1, 2, 3, 100, frames - 1, frames}, {0, 17, 17, 333, frames}};
    for (const auto& cuts : splits) {
        std::vector<float> flux(frames), rms(frames);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
            threads.emplace_back([&, i] {
                const std::size_t n = cuts[i + 1] - cuts[i];
                features::frame_stage(samples, cuts[i], std::span(flux).subspan(cuts[i], n),
                                      std::span(rms).subspan(cuts[i], n));
            });
        for (auto& t : threads) t.join();
        features::finish_envelope(flux);
        EXPECT_EQ(std::memcmp(flux.data(), whole.features.data(), frames * sizeof(float)), 0) << cuts.size();
        EXPECT_EQ(std::memcmp(rms.data(), whole.rms.data(), frames * sizeof(float)), 0) << cuts.size();
    }
}

}  // namespace
}  // namespace synccore
