// The whole engine on generated sound: every clip's 8 kHz samples go through the envelope,
// then the run. The world is bursts of noise with random spacing and decay; recorders and
// cameras hear slices of it through their own microphone noise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "synccore/features.hpp"
#include "synccore/sync.hpp"

using namespace synccore;

namespace {

constexpr double rate_hz = 8000.0;
constexpr float frame_s = 1.0f / 62.5f;

// Bursts of noise: random gaps (mean 0.4 s), random level and decay, over a faint floor.
std::vector<float> sound_world(uint32_t seed, double seconds) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::exponential_distribution<double> gap(1.0 / 0.4);
    std::uniform_real_distribution<double> level(0.1, 1.0), decay_s(0.02, 0.15);
    const auto n = static_cast<std::size_t>(seconds * rate_hz);
    std::vector<float> w(n);
    for (auto& v : w) v = 0.005f * gauss(rng);
    for (double t = gap(rng); t < seconds; t += gap(rng)) {
        const double amp = level(rng), tau = decay_s(rng) * rate_hz;
        const auto start = static_cast<std::size_t>(t * rate_hz);
        for (std::size_t k = 0; k < static_cast<std::size_t>(5 * tau) && start + k < n; ++k)
            w[start + k] += static_cast<float>(amp * std::exp(-static_cast<double>(k) / tau)) * gauss(rng);
    }
    return w;
}

// What a device records from start_s for length_s: the world (read rate times slower when the
// device's clock runs fast) plus its own microphone noise.
std::vector<float> record(const std::vector<float>& w, double start_s, double length_s, uint32_t seed,
                          double rate = 1.0) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> gauss(0.0f, 0.01f);
    const auto n = static_cast<std::size_t>(length_s * rate_hz);
    std::vector<float> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double pos = start_s * rate_hz + static_cast<double>(k) / rate;
        const auto i0 = static_cast<std::size_t>(pos);
        const double f = pos - static_cast<double>(i0);
        const double v0 = i0 < w.size() ? w[i0] : 0.0, v1 = i0 + 1 < w.size() ? w[i0 + 1] : 0.0;
        out[k] = static_cast<float>(v0 * (1.0 - f) + v1 * f) + gauss(rng);
    }
    return out;
}

struct Planted {
    std::string id;
    std::optional<double> start_s;  // world time of the clip's first sample; absent: not placed
    ClipStatus status;
    double tolerance_s;
};

ClipInput analysed(std::string id, uint32_t track, const std::vector<float>& samples,
                   std::optional<double> recorded_s) {
    auto env = features::envelope(samples);
    ClipInput c;
    c.id = std::move(id);
    c.track = track;
    c.recorded_s = recorded_s;
    c.features = std::move(env.features);
    c.rms = std::move(env.rms);
    return c;
}

}  // namespace

TEST(shoot_e2e_threaded, generated_sound_shoot_is_placed_as_planted) {
    auto w = sound_world(5, 480.0);
    // The same 12 s sound happens twice, at 100 s and at 350 s.
    std::copy(w.begin() + 100 * 8000, w.begin() + 112 * 8000, w.begin() + 350 * 8000);
    const auto elsewhere = sound_world(77, 60.0);

    std::mt19937 rng(11);
    std::uniform_real_distribution<double> clock_jitter(-0.25, 0.25);
    std::vector<ClipInput> clips;
    std::vector<Planted> planted;
    uint32_t seed = 100;
    const auto add = [&](const std::string& id, uint32_t track, const std::vector<float>& from, double start_s,
                         double length_s, std::optional<double> clock_error_s, ClipStatus status,
                         double tolerance_s = frame_s, double rate = 1.0) {
        std::optional<double> recorded;
        if (clock_error_s) recorded = 100000.0 + start_s + *clock_error_s + clock_jitter(rng);
        clips.push_back(analysed(id, track, record(from, start_s, length_s, seed++, rate), recorded));
        const bool placed = status == ClipStatus::Synced || status == ClipStatus::ByClock;
        planted.push_back({id, placed ? std::optional<double>(start_s) : std::nullopt, status, tolerance_s});
    };
    using S = ClipStatus;
    // Main recorder, and a second recorder 100 ppm fast: its start is measured where the
    // whole take lines up best, up to half its 20 ms of drift from the first sample.
    add("rec_main", 0, w, 0.0, 420.0, 0.0, S::Synced);
    add("rec_drift", 1, w, 115.0, 230.0, 7.5, S::Synced, frame_s + 0.012, 1.0001);
    // Camera B, an hour off, in clips with gaps; its last clip hears nothing anyone else heard.
    for (const auto& [start, len] : {std::pair{20.0, 50.0}, {120.0, 60.0}, {240.0, 60.0}, {370.0, 40.0}})
        add("cam_b_" + std::to_string(static_cast<int>(start)), 2, w, start, len, 3600.0, S::Synced);
    add("cam_b_clock_only", 2, w, 430.0, 30.0, 3600.0, S::ByClock, 0.6);
    // Camera C, 20 s behind; its clip of the repeated sound matches the main recorder twice.
    for (const auto& [start, len] : {std::pair{75.0, 20.0}, {150.0, 45.0}, {215.0, 60.0}, {300.0, 45.0}})
        add("cam_c_" + std::to_string(static_cast<int>(start)), 3, w, start, len, -20.0, S::Synced);
    add("cam_c_repeat", 3, w, 350.0, 12.0, -20.0, S::Synced);
    // A phone without recording times: a clip of another place, a silent one, a short one.
    add("phone_elsewhere", 4, elsewhere, 5.0, 40.0, std::nullopt, S::Failed);
    clips.push_back(analysed("phone_silent", 4, std::vector<float>(20 * 8000, 0.0f), std::nullopt));
    planted.push_back({"phone_silent", std::nullopt, S::NoAudio, 0});
    add("phone_short", 4, w, 60.0, 2.5, std::nullopt, S::TooShort);

    SyncOptions options;
    options.drift_correction = true;
    CancelFlag cancel{false};
    const auto r = sync(clips, options, cancel, nullptr, 4);

    ASSERT_EQ(r.clips.size(), clips.size());
    EXPECT_EQ(r.groups, 1u);
    const auto& main = r.clips[0];
    ASSERT_TRUE(main.offset_s);
    for (std::size_t k = 0; k < clips.size(); ++k) {
        const auto& c = r.clips[k];
        const auto& p = planted[k];
        SCOPED_TRACE(p.id);
        EXPECT_EQ(c.id, p.id);
        EXPECT_EQ(c.status, p.status);
        EXPECT_EQ(c.offset_s.has_value(), p.start_s.has_value());
        if (c.offset_s && p.start_s) {
            EXPECT_NEAR(*c.offset_s - *main.offset_s, *p.start_s, p.tolerance_s);
            EXPECT_EQ(c.group, main.group);
        }
    }
    // The repeated sound's first measurement against the main recorder has two equal peaks and
    // is refused; the clocks' narrow window then finds the right one.
    std::vector<PairResult> repeat;
    for (const auto& p : r.pairs)
        if (p.a_id == "rec_main" && p.b_id == "cam_c_repeat") repeat.push_back(p);
    ASSERT_EQ(repeat.size(), 2u);
    EXPECT_FALSE(repeat[0].accepted);
    EXPECT_TRUE(repeat[1].accepted);
    EXPECT_NEAR(repeat[1].offset_s, 350.0f, frame_s);
    ASSERT_EQ(r.drift.size(), 1u);
    EXPECT_EQ(r.drift[0].track, 1u);
    EXPECT_EQ(r.drift[0].reference, 0u);
    EXPECT_NEAR(r.drift[0].ppm, 100.0f, 6.0f);  // 21 windows of 20 s measure it to a few ppm
}
