// The synchronisation run end to end on feature-level shoots, and its acceptance rules.
#include "synccore/sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "run_state.hpp"
#include "sync_fixture.hpp"

// The file's own names, apart from the other test files built with it in one unit.
namespace sync_run_cases {

using namespace synccore;
using synccore::shoot::frame_s;
using synccore::shoot::seconds;
using synccore::shoot::slice;
using synccore::shoot::world;

namespace {

SyncResult run_sync(const std::vector<ClipInput>& clips, const SyncOptions& options = {},
                    std::optional<unsigned> processors = 4) {
    CancelFlag cancel{false};
    return sync(
        clips, options, cancel, [](uint64_t, uint64_t) {}, processors);
}

const ClipResult& find(const SyncResult& r, const std::string& id) {
    for (const auto& c : r.clips)
        if (c.id == id) return c;
    throw std::logic_error("no clip " + id);
}

// A recorder, two cameras (one an hour off), a clip only its clock can place, a short clip on
// a proven track, a too-short and a silent clip.
struct Shoot {
    std::vector<ClipInput> clips;
    std::vector<std::pair<std::string, double>> planted;  // id, start in world seconds
};

Shoot multitrack_shoot() {
    const auto w = world(1, 56250);      // 900 s
    const auto other = world(99, 5000);  // sound nobody else recorded
    Shoot s;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    const auto add = [&](ClipInput c, std::size_t start, std::optional<double> clock_error) {
        if (clock_error) c.recorded_s = 1000.0 + seconds(start) + *clock_error + jitter(rng);
        s.planted.emplace_back(c.id, seconds(start));
        s.clips.push_back(std::move(c));
    };
    add(slice(w, 0, 37500, 0, "rec", 1), 0, 0.0);
    const std::size_t b_starts[] = {1250, 8750, 16250, 25000};
    const std::size_t b_lengths[] = {6250, 5000, 5625, 7500};
    for (int k = 0; k < 4; ++k)
        add(slice(w, b_starts[k], b_lengths[k], 1, "cam_b" + std::to_string(k), 10 + k), b_starts[k], 3600.0);
    add(slice(other, 0, 1875, 1, "cam_b_clock", 20), 43750, 3600.0);  // at 700 s, matches nothing
    add(slice(w, 3125, 9375, 2, "cam_c0", 30), 3125, -42.0);
    add(slice(w, 18750, 12500, 2, "cam_c1", 31), 18750, -42.0);
    auto short_b = slice(w, 40000, 187, 1, "short_b", 40);  // too short, but its clock is proven
    add(short_b, 40000, 3600.0);
    add(slice(w, 2000, 187, 2, "short_c", 41), 2000, std::nullopt);
    auto silent = slice(w, 5000, 2500, 2, "silent", 42);
    silent.rms.assign(silent.rms.size(), 0.0f);
    add(silent, 5000, std::nullopt);
    return s;
}

}  // namespace

TEST(sync_run_threaded, places_a_generated_multitrack_shoot) {
    const auto shoot = multitrack_shoot();
    const auto r = run_sync(shoot.clips);
    ASSERT_EQ(r.clips.size(), shoot.clips.size());
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.groups, 1u);
    const auto& rec = find(r, "rec");
    ASSERT_TRUE(rec.offset_s);
    for (const auto& [id, start] : shoot.planted) {
        const auto& c = find(r, id);
        SCOPED_TRACE(id);
        if (id == "short_c") {
            EXPECT_EQ(c.status, ClipStatus::TooShort);
        } else if (id == "silent") {
            EXPECT_EQ(c.status, ClipStatus::NoAudio);
        } else if (id == "cam_b_clock" || id == "short_b") {
            // Placed by the camera's clock: within its jitter of the planted start.
            EXPECT_EQ(c.status, ClipStatus::ByClock);
            ASSERT_TRUE(c.offset_s);
            EXPECT_FALSE(c.confidence);
            EXPECT_EQ(c.group, rec.group);
            EXPECT_NEAR(*c.offset_s - *rec.offset_s, start, 0.7);
        } else {
            EXPECT_EQ(c.status, ClipStatus::Synced);
            ASSERT_TRUE(c.offset_s);
            EXPECT_GE(c.confidence.value_or(0), 6.0f);
            EXPECT_EQ(c.group, rec.group);
            EXPECT_NEAR(*c.offset_s - *rec.offset_s, start, frame_s);
        }
    }
}

TEST(sync_run_threaded, no_clips_give_empty_lists_and_the_cancel_state) {
    for (const bool flag : {false, true}) {
        CancelFlag cancel{flag};
        const auto r = sync({}, SyncOptions{}, cancel, nullptr, 2);
        EXPECT_TRUE(r.clips.empty() && r.pairs.empty() && r.drift.empty());
        EXPECT_EQ(r.groups, 0u);
        EXPECT_EQ(r.cancelled, flag);
    }
}

TEST(sync_run_threaded, screens_clips_before_correlation) {
    const auto w = world(3, 2000);
    auto rms_with = [](std::size_t audible) {
        std::vector<float> v(100, 0.0001f);  // at the threshold: not above it
        for (std::size_t k = 0; k < audible; ++k) v[k] = 0.01f;
        return v;
    };
    struct Case {
        const char* what;
        ClipInput clip;
        ClipStatus expected;
    };
    std::vector<Case> cases;
    auto make = [&](std::size_t frames) { return slice(w, 0, frames, 0, "c", 1); };
    cases.push_back({"empty features",
                     [&] {
                         auto c = make(300);
                         c.features.clear();
                         return c;
                     }(),
                     ClipStatus::NoAudio});
    cases.push_back({"empty rms",
                     [&] {
                         auto c = make(300);
                         c.rms.clear();
                         return c;
                     }(),
                     ClipStatus::NoAudio});
    cases.push_back({"1 % audible",
                     [&] {
                         auto c = make(300);
                         c.rms = rms_with(1);
                         return c;
                     }(),
                     ClipStatus::NoAudio});
    cases.push_back({"2 % audible",
                     [&] {
                         auto c = make(300);
                         c.rms = rms_with(2);
                         return c;
                     }(),
                     ClipStatus::Failed});
    cases.push_back({"187 frames, 2.992 s", make(187), ClipStatus::TooShort});
    cases.push_back({"188 frames, 3.008 s", make(188), ClipStatus::Failed});
    cases.push_back({"short and silent",
                     [&] {
                         auto c = make(100);
                         c.rms.assign(100, 0.0f);
                         return c;
                     }(),
                     ClipStatus::NoAudio});
    for (const auto& c : cases) {
        const auto r = run_sync({c.clip});
        ASSERT_EQ(r.clips.size(), 1u);
        EXPECT_EQ(r.clips[0].status, c.expected) << c.what;
        EXPECT_FALSE(r.clips[0].offset_s) << c.what;
    }
}

TEST(sync_run, acceptance_tests_and_phase_rule) {
    const auto match = [](float conf, uint64_t n_lags, uint64_t noise_lags, float second) {
        correlate::Match m;
        m.confidence = conf;
        m.n_lags = n_lags;
        m.noise_lags = noise_lags;
        m.second_peak = second;
        return m;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ClipInput a, b;
    struct Case {
        const char* what;
        correlate::Match m;
        std::optional<uint16_t> phase_a, phase_b;
        float min_confidence;
        bool accepted;
    };
    const Case cases[] = {
        {"clear match", match(20, 5000, 4000, 3), {}, {}, 6, true},
        {"below min confidence", match(5.99f, 5000, 4000, 1), {}, {}, 6, false},
        {"NaN confidence", match(nan, 5000, 4000, 1), {}, {}, 6, false},
        {"exactly 625 noise lags", match(20, 5000, 625, 1), {}, {}, 6, true},
        {"624 noise lags", match(20, 5000, 624, 1), {}, {}, 6, false},
        // n_lags 0, 1 and 2 all use ln 2: 4.3 - 1.177 passes 3.0, with 3 lags 4.3 - 1.482 does not.
        {"0 lags", match(4.3f, 0, 4000, 1), {}, {}, 0, true},
        {"1 lag", match(4.3f, 1, 4000, 1), {}, {}, 0, true},
        {"2 lags", match(4.3f, 2, 4000, 1), {}, {}, 0, true},
        {"3 lags", match(4.3f, 3, 4000, 1), {}, {}, 0, false},
        {"negative second peak counts as 0", match(20, 5000, 4000, -50), {}, {}, 6, true},
        {"NaN second peak counts as 0", match(20, 5000, 4000, nan), {}, {}, 6, true},
        {"second peak too close", match(20, 5000, 4000, 18.3f), {}, {}, 6, false},
        {"phases 3 and 5 at 11.9", match(11.9f, 5000, 4000, 1), 3, 5, 6, false},
        {"phases 3 and 5 at 12.0", match(12.0f, 5000, 4000, 1), 3, 5, 6, true},
        {"one phase absent at 11.9", match(11.9f, 5000, 4000, 1), 3, {}, 6, true},
        {"same phase at 11.9", match(11.9f, 5000, 4000, 1), 4, 4, 6, true},
    };
    for (const auto& c : cases) {
        SyncOptions o;
        o.min_confidence = c.min_confidence;
        a.phase = c.phase_a;
        b.phase = c.phase_b;
        EXPECT_EQ(run::accept_first_match(c.m, a, b, o), c.accepted) << c.what;
    }
}

TEST(sync_run_threaded, refused_pair_results_are_kept_and_give_no_edge) {
    // Phases 1 and 2 refuse a weak match but not a strong one; a refused pair stays listed.
    const auto w = world(5, 8000);
    auto a = slice(w, 0, 2500, 0, "a", 1);
    auto b = slice(w, 625, 2500, 1, "b", 2, 4.0f);  // noisy: confidence below 12
    a.phase = 1;
    b.phase = 2;
    auto r = run_sync({a, b});
    ASSERT_EQ(r.pairs.size(), 1u);
    EXPECT_GT(r.pairs[0].confidence, 6.0f);
    EXPECT_LT(r.pairs[0].confidence, 12.0f);
    EXPECT_FALSE(r.pairs[0].accepted);
    EXPECT_EQ(r.clips[0].status, ClipStatus::Failed);
    b.phase.reset();
    r = run_sync({a, b});
    ASSERT_EQ(r.pairs.size(), 1u);
    EXPECT_TRUE(r.pairs[0].accepted);
    EXPECT_EQ(r.clips[1].status, ClipStatus::Synced);
    EXPECT_NEAR(*r.clips[1].offset_s - *r.clips[0].offset_s, 10.0f, frame_s);
}

TEST(sync_run_threaded, one_track_has_no_pairs_and_reports_progress_once) {
    const auto w = world(6, 8000);
    std::vector<ClipInput> clips{slice(w, 0, 2000, 0, "a", 1), slice(w, 500, 2000, 0, "b", 2)};
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    CancelFlag cancel{false};
    const auto r = sync(
        clips, SyncOptions{}, cancel, [&](uint64_t d, uint64_t t) { calls.emplace_back(d, t); }, 8);
    EXPECT_THAT(calls, ::testing::ElementsAre(std::pair<uint64_t, uint64_t>{0, 0}));
    EXPECT_TRUE(r.pairs.empty());
    for (const auto& c : r.clips) EXPECT_EQ(c.status, ClipStatus::Failed);
}

TEST(sync_run_threaded, cancelled_run_still_grades_every_clip) {
    auto shoot = multitrack_shoot();
    SyncOptions o;
    o.drift_correction = true;
    CancelFlag cancel{true};
    const auto r = sync(shoot.clips, o, cancel, nullptr, 4);
    EXPECT_TRUE(r.cancelled);
    ASSERT_EQ(r.clips.size(), shoot.clips.size());
    for (std::size_t k = 0; k < r.clips.size(); ++k) {
        EXPECT_EQ(r.clips[k].id, shoot.clips[k].id);
        EXPECT_FALSE(r.clips[k].offset_s);  // no pair was measured, and no clock placement runs
    }
    EXPECT_TRUE(r.pairs.empty());
    EXPECT_TRUE(r.drift.empty());
    EXPECT_EQ(r.groups, 0u);
}

TEST(sync_run_threaded, clock_model_off_places_nothing_by_clock) {
    auto shoot = multitrack_shoot();
    SyncOptions o;
    o.clock_model = false;
    const auto r = run_sync(shoot.clips, o);
    for (const auto& c : r.clips) {
        EXPECT_NE(c.status, ClipStatus::ByClock) << c.id;
        if (c.id == "cam_b_clock" || c.id == "short_b") {
            EXPECT_FALSE(c.offset_s) << c.id;
        }
    }
}

TEST(sync_run_threaded, pair_refused_by_sound_stays_refused_when_a_clock_edge_joins_its_clips) {
    // rec (clip 0) and late (clip 5) match, but their phases differ and the match is weak, so
    // the pair is refused; the camera's proven clock then places late by a clock edge from
    // rec, the lowest clip of the group. That edge must not turn the refused result around.
    const auto w = world(8, 30000);
    std::vector<ClipInput> clips;
    clips.push_back(slice(w, 0, 25000, 0, "rec", 1));
    clips[0].recorded_s = 500.0;
    clips[0].phase = 1;
    const std::size_t starts[] = {1000, 5000, 9000, 13000};
    for (int k = 0; k < 4; ++k) {
        clips.push_back(slice(w, starts[k], 3000, 1, "cam" + std::to_string(k), 10 + k));
        clips.back().recorded_s = 500.0 + 7.0 + seconds(starts[k]) + 0.1 * k;
    }
    clips.push_back(slice(w, 18000, 3000, 1, "late", 20, 5.0f));
    clips.back().recorded_s = 500.0 + 7.0 + seconds(18000);
    clips.back().phase = 2;
    SyncOptions o;
    o.clock_offsets = false;  // the re-matching has no phase rule and would find it again
    const auto r = run_sync(clips, o);
    const PairResult* refused = nullptr;
    for (const auto& p : r.pairs)
        if (p.a_id == "rec" && p.b_id == "late") refused = &p;
    ASSERT_NE(refused, nullptr);
    EXPECT_LT(refused->confidence, 12.0f);
    EXPECT_FALSE(refused->accepted);
    const auto& late = r.clips[5];
    EXPECT_EQ(late.status, ClipStatus::ByClock);
    ASSERT_TRUE(late.offset_s);
    EXPECT_NEAR(*late.offset_s - *r.clips[0].offset_s, seconds(18000), 0.5);
}

TEST(sync_run_threaded, drift_reference_is_the_clock_most_recorded_duration_agrees_with) {
    // The recorder is the last track; a camera 300 ppm fast has the most matches (its five
    // clips meet both the recorder and a long camera on the true clock), yet the recorder and
    // the long camera recorded most on one clock, so that clock is the reference whatever the
    // track order, and the recorder, which recorded most on it, is the reference track.
    const auto w = world(9, 40000);
    std::vector<ClipInput> clips{slice(w, 0, 37500, 2, "rec", 1), slice(w, 1000, 30000, 1, "cam_true", 2)};
    for (uint32_t k = 0; k < 5; ++k)
        clips.push_back(slice(w, 2000 + k * 5500, 5000, 0, "fast" + std::to_string(k), 10 + k, 0.2f, 1.0003));
    SyncOptions o;
    o.drift_correction = true;
    const auto r = run_sync(clips, o);
    ASSERT_EQ(r.drift.size(), 1u);
    EXPECT_EQ(r.drift[0].track, 0u);
    EXPECT_EQ(r.drift[0].reference, 2u);
    EXPECT_NEAR(r.drift[0].ppm, 300.0f, 30.0f);
    // The same to the bit with one correlation worker.
    CancelFlag cancel{false};
    const auto one = sync(clips, o, cancel, nullptr, 1);
    ASSERT_EQ(one.drift.size(), 1u);
    EXPECT_EQ(std::bit_cast<uint32_t>(one.drift[0].ppm), std::bit_cast<uint32_t>(r.drift[0].ppm));
    o.drift_correction = false;
    EXPECT_TRUE(run_sync(clips, o).drift.empty());
}

TEST(sync_run_threaded, every_group_gets_its_own_drift_reference) {
    // Shoot x: two cameras on one clock, matched twice (the busiest tracks, 1 and 3). Shoot y,
    // a separate group: a recorder on track 0 and a camera 300 ppm fast on track 2. The camera
    // is measured against its own shoot's recorder.
    const auto x = world(21, 6000), y = world(22, 12000);
    std::vector<ClipInput> clips{slice(x, 0, 1500, 1, "b1", 1),    slice(x, 200, 1500, 3, "d1", 2),
                                 slice(x, 3000, 1500, 1, "b2", 3), slice(x, 3300, 1500, 3, "d2", 4),
                                 slice(y, 0, 11000, 0, "rec", 5),  slice(y, 1500, 9000, 2, "cam", 6, 0.2f, 1.0003)};
    SyncOptions o;
    o.drift_correction = true;
    const auto r = run_sync(clips, o);
    ASSERT_EQ(r.groups, 3u);  // shoot x is two pairs of clips
    ASSERT_EQ(r.drift.size(), 1u);
    EXPECT_EQ(r.drift[0].track, 2u);
    EXPECT_EQ(r.drift[0].reference, 0u);
    EXPECT_NEAR(r.drift[0].ppm, 300.0f, 30.0f);
}

TEST(sync_run_threaded, vdebug_unset_prints_nothing_and_set_empty_prints_lines) {
    const auto shoot = multitrack_shoot();
    unsetenv("VDEBUG");
    ::testing::internal::CaptureStderr();
    run_sync(shoot.clips);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    setenv("VDEBUG", "", 1);
    ::testing::internal::CaptureStderr();
    run_sync(shoot.clips);
    const std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("VDEBUG");
    EXPECT_THAT(err, ::testing::HasSubstr("proven [false, true, false] jitter ["));
    EXPECT_THAT(err, ::testing::ContainsRegex("TWIN 0 edges in [0-9]+\\.[0-9]s\n"));
}

// Generated runs of every shape: one result per clip in input order, an offset exactly for
// Synced and ByClock, a confidence exactly for Synced, pair results only for measured pairs.
TEST(sync_run_threaded, results_hold_their_invariants_on_generated_runs) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        std::mt19937 rng(seed);
        const auto w = world(seed, 12000);
        const auto other = world(seed + 1000, 12000);
        std::uniform_int_distribution<int> count(0, 9), tracks(1, 4), len(100, 3000), start(0, 8000), pick(0, 9);
        std::vector<ClipInput> clips;
        const int n = count(rng);
        const int t = tracks(rng);
        for (int k = 0; k < n; ++k) {
            const int kind = pick(rng);
            auto c =
                slice(kind == 0 ? other : w, static_cast<std::size_t>(start(rng)), static_cast<std::size_t>(len(rng)),
                      static_cast<uint32_t>(k % t), "clip" + std::to_string(k), seed * 100 + k);
            if (kind == 1) c.rms.assign(c.rms.size(), 0.0f);
            if (kind <= 6) c.recorded_s = 50.0 * c.track + 7.0 * k;
            if (kind == 2) c.phase = static_cast<uint16_t>(1 + k % 3);
            c.order_key = static_cast<uint32_t>(n - k);
            clips.push_back(std::move(c));
        }
        SyncOptions o;
        o.drift_correction = seed % 2 == 0;
        o.clock_model = seed % 3 != 0;
        o.clock_offsets = seed % 4 != 0;
        const auto r = run_sync(clips, o);
        SCOPED_TRACE(seed);
        ASSERT_EQ(r.clips.size(), clips.size());
        std::set<uint32_t> groups;
        for (std::size_t k = 0; k < clips.size(); ++k) {
            const auto& c = r.clips[k];
            EXPECT_EQ(c.id, clips[k].id);
            const bool placed = c.status == ClipStatus::Synced || c.status == ClipStatus::ByClock;
            EXPECT_EQ(c.offset_s.has_value(), placed);
            EXPECT_EQ(c.group.has_value(), placed);
            EXPECT_EQ(c.confidence.has_value(), c.status == ClipStatus::Synced);
            if (c.group) groups.insert(*c.group);
            if (!o.clock_model) {
                EXPECT_NE(c.status, ClipStatus::ByClock);
            }
        }
        EXPECT_EQ(groups.size(), r.groups);
        for (const auto& p : r.pairs) EXPECT_NE(p.a_id, p.b_id);
    }
}

TEST(sync_parallel, results_do_not_depend_on_processor_count) {
    const auto shoot = multitrack_shoot();
    const auto one = run_sync(shoot.clips, {}, 1);
    for (const std::optional<unsigned> procs : {std::optional<unsigned>{16}, std::optional<unsigned>{}}) {
        const auto r = run_sync(shoot.clips, {}, procs);
        ASSERT_EQ(r.clips.size(), one.clips.size());
        for (std::size_t k = 0; k < r.clips.size(); ++k) {
            EXPECT_EQ(r.clips[k].offset_s, one.clips[k].offset_s);
            EXPECT_EQ(r.clips[k].status, one.clips[k].status);
        }
        ASSERT_EQ(r.pairs.size(), one.pairs.size());
        for (std::size_t k = 0; k < r.pairs.size(); ++k) {
            EXPECT_EQ(r.pairs[k].offset_s, one.pairs[k].offset_s);
            EXPECT_EQ(r.pairs[k].accepted, one.pairs[k].accepted);
        }
    }
}

}  // namespace sync_run_cases
