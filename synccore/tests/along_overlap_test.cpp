// Long pairs matched along their overlap: a recorder whose clock drifts far over ten minutes,
// and an event whose sound repeats at a long lag, are synced where their sound lines up along
// the whole overlap, with the confidence the sound deserves.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "correlate_workspace.hpp"
#include "signal_gen.hpp"
#include "synccore/features.hpp"
#include "synccore/sync.hpp"

namespace synccore {
namespace {

// Samples as the analysis leaves them, on track 0 (the reference) or another.
ClipInput analysed(const std::vector<float>& s, uint32_t track, const char* name) {
    const auto env = features::envelope(s);
    ClipInput c;
    c.id = track == 0 ? "reference" : name;
    c.track = track;
    c.features = env.features;
    c.rms = env.rms;
    return c;
}

// The sound from 0 for main_s seconds, then its first repeat_s seconds again, recorded on a
// clock rate times as fast, as the analysis leaves it.
ClipInput recording(const testsig::Bursts& x, double main_s, double repeat_s, double rate, uint32_t track) {
    auto s = x.render(8000.0 * rate, main_s, 0.0);
    if (repeat_s > 0) {
        const auto again = x.render(8000.0 * rate, repeat_s, 0.0);
        s.insert(s.end(), again.begin(), again.end());
    }
    return analysed(s, track, "recorder");
}

TEST(along_overlap, drifting_and_repeating_long_pairs_are_synced_where_their_sound_lines_up) {
    const testsig::Bursts x(700.0, 9);
    struct Case {
        double main_s, repeat_s, ppm;
    };
    // Ten minutes at -1000 ppm (600 ms over the take: the whole-clip peak falls to a confidence of
    // 5.5, refused), and at -300 and -1000 ppm with the take's first two minutes played again at
    // its end (a partial match at 480 s then peaks highest, and the pair was refused).
    for (const auto& c : {Case{600.0, 0.0, -1000.0}, Case{480.0, 120.0, -300.0}, Case{480.0, 120.0, -1000.0}}) {
        SCOPED_TRACE(testing::Message() << c.main_s << " s + " << c.repeat_s << " s at " << c.ppm << " ppm");
        const double rate = 1.0 + c.ppm * 1e-6;
        const std::vector<ClipInput> clips{recording(x, c.main_s, c.repeat_s, 1.0, 0),
                                           recording(x, c.main_s, c.repeat_s, rate, 1)};
        SyncOptions options;
        options.drift_correction = true;
        const CancelFlag cancel{false};
        const auto r = sync(clips, options, cancel, {}, 1u);
        ASSERT_EQ(r.clips[1].status, ClipStatus::Synced);
        ASSERT_TRUE(r.clips[0].offset_s && r.clips[1].offset_s);
        // Lined up about the middle of the overlap: the recorder's frame at its own time u holds
        // the sound of time u / rate.
        const double middle = (c.main_s + c.repeat_s) * rate / 2.0;
        EXPECT_NEAR(*r.clips[1].offset_s - *r.clips[0].offset_s, middle / rate - middle, 0.02);
        EXPECT_GT(*r.clips[1].confidence, 50.0f);
        ASSERT_EQ(r.drift.size(), 1u);
        EXPECT_NEAR(r.drift[0].ppm, c.ppm, 5.0);
    }
}

TEST(along_overlap, a_take_heard_now_and_then_or_paused_is_synced_by_its_sound) {
    // Ten minutes at -1,000 ppm beside a recorder that hears the whole event: a lavalier that hears
    // it in three 60 s stretches, its room tone between (most windows spread over it fell on the
    // room tone, matched nothing and counted against the line, and the clip was placed by its
    // whole-clip peak, 230 ms off), and a recorder paused 20 s into the same file, which lines up
    // by its longer piece.
    const testsig::Bursts x(700.0, 9);
    const double rate = 1.0 - 1000e-6;
    auto sparse = x.render(8000.0 * rate, 600.0, 0.0);
    testsig::heard_only(sparse, 8000.0 * rate, 0.0, {{60.0, 60.0}, {280.0, 60.0}, {500.0, 60.0}}, 12, 0.003f, 0.0f);
    auto paused = x.render(8000.0 * rate, 240.0, 0.0);
    const auto after = x.render(8000.0 * rate, 360.0, 260.0);
    paused.insert(paused.end(), after.begin(), after.end());
    struct Case {
        const char* name;
        std::vector<float> take;
        double skipped_s;  // sound the piece lined up by lacks before it
    };
    const Case cases[] = {{"heard now and then", std::move(sparse), 0.0}, {"paused 20 s", std::move(paused), 20.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ClipInput> clips{analysed(x.render(8000.0, 640.0, 0.0), 0, "take"),
                                           analysed(c.take, 1, "take")};
        SyncOptions options;
        options.drift_correction = true;
        const CancelFlag cancel{false};
        const auto r = sync(clips, options, cancel, {}, 1u);
        ASSERT_EQ(r.clips[1].status, ClipStatus::Synced);
        ASSERT_TRUE(r.clips[0].offset_s && r.clips[1].offset_s);
        const double middle = 600.0 * rate / 2.0;
        EXPECT_NEAR(*r.clips[1].offset_s - *r.clips[0].offset_s, middle / rate - middle + c.skipped_s, 0.02);
    }
}

TEST(along_overlap, a_drift_spreads_the_whole_clip_peak_that_a_match_without_drift_keeps_sharp) {
    // What decides whether a long pair is matched along its overlap too: the scores about the
    // whole-clip peak averaged over neighbouring lags stand out as clearly as the peak itself
    // only where a drift spreads it, and not at all for sound the two do not share.
    const testsig::Bursts x(700.0, 9), other(700.0, 10);
    const auto reference = recording(x, 300.0, 0.0, 1.0, 0).features;
    struct Case {
        const char* name;
        std::vector<float> b;
        bool spread;
    };
    const Case cases[] = {
        {"the same clock", recording(x, 300.0, 0.0, 1.0, 1).features, false},
        {"300 ppm slow", recording(x, 300.0, 0.0, 1.0 - 300e-6, 1).features, true},
        {"1,000 ppm slow", recording(x, 300.0, 0.0, 1.0 - 1000e-6, 1).features, true},
        {"unrelated sound", recording(other, 300.0, 0.0, 1.0, 1).features, false},
    };
    for (const auto& c : cases) {
        correlate::Workspace ws;
        const auto m = correlate::best_match(reference, c.b, 250, ws);
        ASSERT_TRUE(m) << c.name;
        const float spread = correlate::spread_confidence(ws);
        EXPECT_EQ(spread >= 8.0f && spread >= 0.8f * m->confidence, c.spread)
            << c.name << ": spread " << spread << ", peak " << m->confidence;
    }
}

TEST(along_overlap, stretches_lined_up_alone_match_only_on_one_line) {
    // Twenty minutes 300 ppm slow beside a recorder that hears the whole event: a lavalier that
    // hears the event in three 30 s stretches, its room tone between, is matched where the
    // stretches' windows, each searched alone, agree on one line; three stretches of another
    // event's sound, or one stretch alone, are matched nowhere.
    const testsig::Bursts x(1300.0, 9), other(1300.0, 10);
    const double rate = 1.0 - 300e-6;
    const std::vector<std::pair<double, double>> three{{120.0, 30.0}, {600.0, 30.0}, {1020.0, 30.0}};
    auto heard = [&](const testsig::Bursts& sound, const std::vector<std::pair<double, double>>& stretches) {
        auto s = sound.render(8000.0 * rate, 1200.0, 0.0);
        testsig::heard_only(s, 8000.0 * rate, 0.0, stretches, 12, 0.003f, 0.0f);
        return analysed(s, 1, "lavalier");
    };
    const auto reference = analysed(x.render(8000.0, 1240.0, 0.0), 0, "reference");
    struct Case {
        const char* name;
        ClipInput lavalier;
        bool matched;
    };
    const Case cases[] = {{"the event's stretches", heard(x, three), true},
                          {"another event's stretches", heard(other, three), false},
                          {"one stretch", heard(x, {{600.0, 30.0}}), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        correlate::Workspace ws;
        const auto m = correlate::along_stretches(reference.features, c.lavalier.features, 250, ws, {}, c.lavalier.rms);
        ASSERT_EQ(m.has_value(), c.matched);
        if (!m) continue;
        const double middle = 1200.0 * rate / 2.0;
        EXPECT_NEAR(m->offset_s, middle / rate - middle, 0.02);
    }
}

}  // namespace
}  // namespace synccore
