// The drift plan on engine results built by hand: a device whose drift is measured is named
// whether or not any of its clips drifts enough to be corrected, and each group (a separate
// shoot) is measured against its own reference.
#include "quillet/jobs/drift_plan.hpp"

#include <gtest/gtest.h>

#include <random>

namespace quillet::jobs {
namespace {

// Sparse onsets with a short decay, as an envelope looks, 62.5 frames per second.
std::vector<float> world(uint32_t seed, size_t frames) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uni(0.0f, 1.0f);
    std::vector<float> w(frames);
    float level = 0.0f;
    for (auto& v : w) {
        level *= 0.6f;
        if (uni(rng) < 0.12f) level += 0.5f + 3.0f * uni(rng);
        v = level - 0.6f;
    }
    return w;
}

// A clip cut from the world from frame `start`, its own frames running `rate` times as fast.
synccore::ClipInput slice(const std::vector<float>& w, size_t start, size_t frames, uint32_t track, std::string id,
                          double rate = 1.0) {
    synccore::ClipInput c;
    c.id = std::move(id);
    c.track = track;
    for (size_t k = 0; k < frames; ++k) {
        const double pos = static_cast<double>(start) + static_cast<double>(k) / rate;
        const auto i = static_cast<size_t>(pos);
        const double f = pos - static_cast<double>(i);
        c.features.push_back(static_cast<float>(w[i] * (1.0 - f) + w[i + 1] * f));
    }
    c.rms.assign(frames, 0.05f);
    return c;
}

synccore::ClipResult synced(const synccore::ClipInput& c, float offset_s, uint32_t group) {
    synccore::ClipResult r;
    r.id = c.id;
    r.status = synccore::ClipStatus::Synced;
    r.offset_s = offset_s;
    r.group = group;
    r.confidence = 20.0f;
    return r;
}

TEST(drift_plan, measured_devices_are_named_even_when_no_clip_is_corrected) {
    // Group 0: a recorder and a camera 100 ppm fast whose 120 s clip drifts 12 ms (under the
    // 20 ms that a correction needs). Group 1, another shoot on the same two tracks: the camera
    // 300 ppm fast there over 200 s (60 ms), the recorder recording most in each group.
    const auto x = world(1, 20000), y = world(2, 20000);
    std::vector<synccore::ClipInput> inputs{slice(x, 100, 15000, 0, "rec0"), slice(x, 2000, 7500, 1, "cam0", 1.0001),
                                            slice(y, 100, 16000, 0, "rec1"), slice(y, 1000, 12500, 1, "cam1", 1.0003)};
    synccore::SyncResult result;
    result.clips = {synced(inputs[0], 0.0f, 0), synced(inputs[1], 1900 / 62.5f, 0), synced(inputs[2], 260.0f, 1),
                    synced(inputs[3], 260.0f + 900 / 62.5f, 1)};
    result.groups = 2;
    std::vector<DriftClip> clips;
    for (const auto& c : inputs) clips.push_back({static_cast<double>(c.features.size()) / 62.5, true});
    const auto plan = plan_drift_correction(inputs, clips, result);
    ASSERT_EQ(plan.drifts.size(), 1u);  // one entry per track: its first group's
    EXPECT_EQ(plan.drifts[0].track, 1u);
    EXPECT_EQ(plan.drifts[0].reference, 0u);
    EXPECT_NEAR(plan.drifts[0].ppm, 100.0f, 40.0f);  // the feature fit alone, without the audio, is coarse
    ASSERT_EQ(plan.corrections.size(), 1u);
    EXPECT_EQ(plan.corrections[0].clip, 3u);
    EXPECT_NEAR(plan.corrections[0].ppm, 300.0f, 40.0f);
    EXPECT_EQ(plan.anchored, (std::vector<bool>{true, false, true, false}));
}

}  // namespace
}  // namespace quillet::jobs
