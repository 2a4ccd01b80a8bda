// The drift plan on engine results built by hand: a device whose drift is measured is named
// whether or not any of its clips drifts enough to be corrected, every clip of it is placed on its
// clock, and each group (a separate shoot) is measured against its own reference.
#include "quillet/jobs/drift_plan.hpp"

#include "../../../synccore/tests/signal_gen.hpp"

#include <gtest/gtest.h>
#include <synccore/features.hpp>

namespace quillet::jobs {
namespace {

// A clip of the sound from `from_s`, recorded on a clock `rate` times as fast, as the analysis
// leaves it.
synccore::ClipInput clip(const synccore::testsig::Bursts& sound, double from_s, double seconds, uint32_t track,
                         std::string id, double rate = 1.0) {
    const auto env = synccore::features::envelope(sound.render(8000.0 * rate, seconds, from_s));
    synccore::ClipInput c;
    c.id = std::move(id);
    c.track = track;
    c.features = env.features;
    c.rms = env.rms;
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
    const synccore::testsig::Bursts x(300.0, 1), y(300.0, 2);
    std::vector<synccore::ClipInput> inputs{clip(x, 0.0, 240.0, 0, "rec0"), clip(x, 30.0, 120.0, 1, "cam0", 1.0001),
                                            clip(y, 0.0, 256.0, 0, "rec1"), clip(y, 14.0, 200.0, 1, "cam1", 1.0003)};
    synccore::SyncResult result;
    result.clips = {synced(inputs[0], 0.0f, 0), synced(inputs[1], 30.0f, 0), synced(inputs[2], 260.0f, 1),
                    synced(inputs[3], 274.0f, 1)};
    result.groups = 2;
    std::vector<DriftClip> clips;
    for (const auto& c : inputs) clips.push_back({static_cast<double>(c.features.size()) / 62.5, true, c.id});
    const auto plan = plan_drift_correction(inputs, clips, result);
    ASSERT_EQ(plan.drifts.size(), 1u);  // one entry per track: its first group's
    EXPECT_EQ(plan.drifts[0].track, 1u);
    EXPECT_EQ(plan.drifts[0].reference, 0u);
    EXPECT_NEAR(plan.drifts[0].ppm, 100.0f, 40.0f);  // the feature fit alone, without the audio, is coarse
    // Every clip of the drifting camera is placed on its clock; only the one whose drift over its
    // length reaches 20 ms is resampled.
    ASSERT_EQ(plan.corrections.size(), 2u);
    EXPECT_EQ(plan.corrections[0].clip, 1u);
    EXPECT_FALSE(plan.corrections[0].resample);
    EXPECT_NEAR(plan.corrections[0].ppm, 100.0f, 40.0f);
    EXPECT_EQ(plan.corrections[1].clip, 3u);
    EXPECT_TRUE(plan.corrections[1].resample);
    EXPECT_NEAR(plan.corrections[1].ppm, 300.0f, 40.0f);
    EXPECT_EQ(plan.anchored, (std::vector<bool>{true, false, true, false}));
}

}  // namespace
}  // namespace quillet::jobs
