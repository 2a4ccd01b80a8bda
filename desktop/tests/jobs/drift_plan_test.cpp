// The drift plan on engine results built by hand: a device whose drift is measured is named
// whether or not any of its clips drifts enough to be corrected, every clip of it is placed on its
// clock, and each group (a separate shoot) is measured against its own reference.
#include "quillet/jobs/drift_plan.hpp"

#include "../../../synccore/tests/signal_gen.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <synccore/features.hpp>
#include <synccore/sync.hpp>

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

// Recordings of one sound, each from `from_s` for `seconds` of it on a clock `rate` times as fast,
// with their 8 kHz samples and their analysis.
struct Recording {
    double from_s, seconds, rate;
    uint32_t track;
    float noise = 0.0f;  // peak of seeded noise added to the recording
};
struct Recorded {
    std::vector<synccore::ClipInput> inputs;  // ids clip0, clip1, ...
    std::vector<std::vector<float>> sound;
    ClipSamples samples() const {
        return [this](size_t k) {
            return std::make_shared<const synccore::drift::Series>(synccore::drift::in_memory(sound[k]));
        };
    }
};
Recorded record(const synccore::testsig::Bursts& x, std::span<const Recording> recordings) {
    Recorded out;
    for (const auto& r : recordings) {
        out.sound.push_back(x.render(8000.0 * r.rate, r.seconds, r.from_s));
        if (r.noise > 0) {
            const auto n =
                synccore::testsig::noise(out.sound.back().size(), static_cast<uint32_t>(out.inputs.size() + 7));
            for (size_t k = 0; k < n.size(); ++k) out.sound.back()[k] += r.noise * n[k];
        }
        const auto env = synccore::features::envelope(out.sound.back());
        synccore::ClipInput c;
        c.id = fmt::format("clip{}", out.inputs.size());
        c.track = r.track;
        c.features = env.features;
        c.rms = env.rms;
        out.inputs.push_back(std::move(c));
    }
    return out;
}

// The plan of recordings synced as one group where they were recorded, the first first_late_s late.
DriftPlan plan_where_recorded(const Recorded& rec, std::span<const Recording> recordings, double first_late_s = 0.0) {
    synccore::SyncResult result;
    std::vector<DriftClip> clips;
    for (size_t k = 0; k < rec.inputs.size(); ++k) {
        const double late = k == 0 ? first_late_s : 0.0;
        result.clips.push_back(synced(rec.inputs[k], static_cast<float>(recordings[k].from_s + late), 0));
        clips.push_back({recordings[k].seconds, true, rec.inputs[k].id});
    }
    result.groups = 1;
    return plan_drift_correction(rec.inputs, clips, result, rec.samples());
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

// A recorder, a camera on nearly its clock (8 ppm off, within the same-clock band, recording
// less) and a camera 100 ppm fast, measured on their audio, with the files named so that either
// clock on the true one sorts first: the drifting camera is measured against the recorder's own
// clock both times, the same figures, not against whichever of the two sorts first.
TEST(drift_plan, drift_is_measured_against_the_reference_whatever_sorts_first) {
    const synccore::testsig::Bursts x(300.0, 3);
    const Recording recordings[] = {{0.0, 240.0, 1.0, 0}, {20.0, 200.0, 1.000008, 1}, {30.0, 180.0, 1.0001, 2}};
    const Recorded rec = record(x, recordings);
    const auto& inputs = rec.inputs;
    synccore::SyncResult result;
    for (size_t k = 0; k < inputs.size(); ++k)
        result.clips.push_back(synced(inputs[k], static_cast<float>(recordings[k].from_s), 0));
    result.groups = 1;
    const ClipSamples samples = rec.samples();
    std::vector<DriftPlan> plans;
    for (const auto& keys : {std::vector<std::string>{"b/rec", "a/near", "c/fast"},
                             std::vector<std::string>{"a/rec", "b/near", "c/fast"}}) {
        std::vector<DriftClip> clips;
        for (size_t k = 0; k < inputs.size(); ++k) clips.push_back({recordings[k].seconds, true, keys[k]});
        plans.push_back(plan_drift_correction(inputs, clips, result, samples));
    }
    for (size_t k = 0; k < plans.size(); ++k) {
        SCOPED_TRACE(k == 0 ? "the other camera's file first" : "the recorder's file first");
        const DriftPlan& plan = plans[k];
        ASSERT_EQ(plan.drifts.size(), 1u);
        EXPECT_EQ(plan.drifts[0].track, 2u);
        EXPECT_EQ(plan.drifts[0].reference, 0u);
        EXPECT_NEAR(plan.drifts[0].ppm, 100.0f, 1.0f);
        EXPECT_EQ(plan.drifts[0].ppm, plans[0].drifts[0].ppm);
        ASSERT_EQ(plan.corrections.size(), 1u);
        EXPECT_EQ(plan.corrections[0].offset_s, plans[0].corrections[0].offset_s);
        EXPECT_EQ(plan.anchored, (std::vector<bool>{true, false, false}));
    }
}

// A recorder and a second recorder drifting through a take, as the engine places them: the
// drifting one is placed where its sound lines up along the whole overlap, within 5 ms at its
// first and its last sample, and not where the whole-clip peak, spread by the drift, happened to
// fall. Ten minutes at -300 ppm (180 ms over the take), which the match along the overlap also
// lines up; 225 s at -1000 ppm (225 ms), too short for that match. Where the sound cannot be read
// for an alignment, the pair's own drift fit places it to a fraction of a frame (the whole-clip
// peak is 85 ms off there).
TEST(drift_plan, a_long_drifting_recording_is_placed_where_its_sound_lines_up) {
    struct Case {
        double seconds, rate;
        bool sound;  // the samples can be read
        double within_s;
        DriftPlacedBy placed_by;
    };
    for (const auto& c : {Case{600.0, 0.9997, true, 0.005, DriftPlacedBy::alignment},
                          Case{225.0, 0.999, true, 0.005, DriftPlacedBy::alignment},
                          Case{225.0, 0.999, false, 0.008, DriftPlacedBy::drift_fit}}) {
        SCOPED_TRACE(::testing::Message() << c.seconds << " s at rate " << c.rate << (c.sound ? "" : ", no sound"));
        const synccore::testsig::Bursts x(c.seconds + 60.0, 5);
        const Recording recordings[] = {{0.0, c.seconds + 40.0, 1.0, 0}, {5.0, c.seconds, c.rate, 1}};
        const Recorded rec = record(x, recordings);
        const auto& inputs = rec.inputs;
        const auto& sound = rec.sound;
        synccore::SyncOptions options;
        options.drift_correction = true;
        const synccore::CancelFlag cancel{false};
        const auto result = synccore::sync(inputs, options, cancel, {}, 1u);
        ASSERT_EQ(result.clips[1].status, synccore::ClipStatus::Synced);
        std::vector<DriftClip> clips;
        for (size_t k = 0; k < inputs.size(); ++k)
            clips.push_back({static_cast<double>(sound[k].size()) / 8000.0, true, inputs[k].id});
        const auto plan = plan_drift_correction(inputs, clips, result, c.sound ? rec.samples() : ClipSamples{});
        ASSERT_EQ(plan.corrections.size(), 1u);
        const auto& fix = plan.corrections[0];
        EXPECT_EQ(fix.placed_by, c.placed_by);
        EXPECT_NEAR(fix.ppm, (c.rate - 1.0) * 1e6, c.sound ? 2.0f : 10.0f);
        // b's sample at its own time u sounds at from + u / rate; the placement puts it at
        // offset + u / (1 + ppm).
        const double length = static_cast<double>(sound[1].size()) / 8000.0;
        const double engine = *result.clips[1].offset_s - *result.clips[0].offset_s;
        for (const double u : {0.0, length}) {
            const double truth = *result.clips[0].offset_s + 5.0 + u / c.rate;
            const double placed = static_cast<double>(fix.offset_s) + u / (1.0 + static_cast<double>(fix.ppm) * 1e-6);
            EXPECT_NEAR(placed, truth, c.within_s) << "at " << u << " s; the engine placed it at " << engine;
        }
    }
}

// A camera 150 ppm fast aligned against the clips around it, the one it overlaps longest (the
// recorder) placed 0.3 s late, as a partner whose own placement is off leaves it: the partners
// that agree place the camera, and the recorder's fit is not followed; alone, the recorder is not
// followed either, the engine's match of the camera holds it (within the 22 ms its drift spreads
// over half the clip). The first partner's fit alone decided, 0.3 s off.
TEST(drift_plan, a_partner_that_disagrees_with_the_others_and_the_engine_is_not_followed) {
    struct Case {
        const char* name;
        std::vector<Recording> recordings;  // the camera last
        DriftPlacedBy placed_by;
        size_t followed;
        double within_s;
    };
    const Case cases[] = {
        {"two partners agree",
         {{0.0, 400.0, 1.0, 0}, {40.0, 320.0, 1.0, 1}, {20.0, 340.0, 1.0, 2}, {50.0, 300.0, 1.00015, 3}},
         DriftPlacedBy::alignment,
         2,
         0.002},
        {"the recorder alone", {{0.0, 400.0, 1.0, 0}, {50.0, 300.0, 1.00015, 3}}, DriftPlacedBy::engine, 0, 0.025},
    };
    const synccore::testsig::Bursts x(420.0, 13);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Recorded rec = record(x, c.recordings);
        const auto plan = plan_where_recorded(rec, c.recordings, 0.3);
        ASSERT_EQ(plan.corrections.size(), 1u);
        const auto& fix = plan.corrections[0];
        EXPECT_EQ(fix.placed_by, c.placed_by);
        ASSERT_EQ(fix.followed, c.followed);
        for (size_t k = 0; k < fix.followed; ++k) EXPECT_NE(fix.partners[k].first, 0u);
        EXPECT_NEAR(fix.offset_s, 50.0f, c.within_s);
    }
}

// A recorder 120 ppm fast through a 1000 s take and a camera 15 ppm fast (on the recorder's
// clock, within the same-clock band) near its end: the camera's alignment puts the drifting
// take where the main recorder's does. Taken at the take's first sample, on the camera's own
// clock, it was 14 ms off (15 ppm over the 900 s between them), and the camera was moved by that.
TEST(drift_plan, a_partner_slightly_off_the_target_clock_aligns_a_take_where_the_reference_does) {
    const synccore::testsig::Bursts x(1020.0, 17);
    const Recording recordings[] = {{0.0, 1010.0, 1.0, 0}, {5.0, 1000.0, 1.00012, 1}, {880.0, 90.0, 1.000015, 2}};
    const Recorded rec = record(x, recordings);
    const auto plan = plan_where_recorded(rec, recordings);
    ASSERT_EQ(plan.corrections.size(), 1u);
    const auto& fix = plan.corrections[0];
    EXPECT_EQ(fix.clip, 1u);
    EXPECT_NEAR(fix.offset_s, 5.0f, 0.001f);
    const auto camera =
        std::find_if(fix.partners.begin(), fix.partners.end(), [](const auto& p) { return p.first == 2u; });
    ASSERT_NE(camera, fix.partners.end());
    EXPECT_NEAR(camera->second, fix.offset_s, 0.001f);
}

// A camera 120 ppm fast against a recorder, measured over short overlaps (65-75 s) where the
// camera's sound is buried in noise, so that the audio's windows match nothing and only the
// coarse feature fit, its windows scattered far off its line, measures the drift: that figure
// (tens of ppm off) is not applied. A further overlap of the two that measures clearly over more
// than two minutes gives the figure; without one the camera's drift stays unmeasured. A clear
// overlap keeps its figure.
TEST(drift_plan, a_drift_too_uncertain_to_support_its_figure_is_not_applied) {
    struct Case {
        const char* name;
        std::vector<Recording> recordings;  // the recorder first
        bool measured;
    };
    const Case cases[] = {
        {"one clear overlap", {{100.0, 400.0, 1.0, 0}, {425.0, 200.0, 1.00012, 1}}, true},
        {"one noisy overlap", {{100.0, 400.0, 1.0, 0}, {425.0, 200.0, 1.00012, 1, 1.0f}}, false},
        {"a noisy overlap and a shorter clear one",
         {{100.0, 400.0, 1.0, 0}, {425.0, 200.0, 1.00012, 1, 1.0f}, {35.0, 200.0, 1.00012, 1}},
         true},
    };
    const synccore::testsig::Bursts x(700.0, 11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Recorded rec = record(x, c.recordings);
        const auto plan = plan_where_recorded(rec, c.recordings);
        if (!c.measured) {
            EXPECT_TRUE(plan.drifts.empty()) << "applied " << plan.drifts[0].ppm << " ppm";
            EXPECT_TRUE(plan.corrections.empty());
            continue;
        }
        ASSERT_EQ(plan.drifts.size(), 1u);
        EXPECT_EQ(plan.drifts[0].track, 1u);
        EXPECT_NEAR(plan.drifts[0].ppm, 120.0f, 1.0f);
        EXPECT_EQ(plan.corrections.size(), c.recordings.size() - 1);
    }
}

}  // namespace
}  // namespace quillet::jobs
