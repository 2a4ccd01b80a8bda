// Clock veto and clock-guided re-matching.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "run_state.hpp"
#include "sync_fixture.hpp"

using namespace synccore;
using shoot::edge;
using shoot::seconds;
using shoot::slice;
using shoot::timed_clip;
using shoot::world;

namespace {

// Two tracks whose clocks are exact: track 0 reads 1000 s ahead of the timeline, track 1
// 5000 s. a0..a3 at 0, 30, 60, 90 s and b0..b3 at 10, 40, 70, 100 s are chained by true
// edges; x (track 1) belongs at 120 s.
std::vector<ClipInput> two_clocks() {
    std::vector<ClipInput> clips;
    for (int k = 0; k < 4; ++k) clips.push_back(timed_clip("a" + std::to_string(k), 0, 1000.0 + 30.0 * k));
    for (int k = 0; k < 4; ++k) clips.push_back(timed_clip("b" + std::to_string(k), 1, 5010.0 + 30.0 * k));
    clips.push_back(timed_clip("x", 1, 5120.0));
    return clips;
}

std::vector<graph::Edge> true_chain() {
    return {edge(0, 4, 10, 20), edge(4, 1, 20, 20), edge(1, 5, 10, 20), edge(5, 2, 20, 20),
            edge(2, 6, 10, 20), edge(6, 3, 20, 20), edge(3, 7, 10, 20)};
}

std::string captured(const std::function<void()>& body) {
    setenv("VDEBUG", "on", 1);
    ::testing::internal::CaptureStderr();
    body();
    std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("VDEBUG");
    return err;
}

}  // namespace

TEST(clock_veto, drops_a_contradicting_edge_and_every_unhonoured_one) {
    const auto clips = two_clocks();
    auto st = shoot::state_of(clips);
    auto edges = true_chain();
    edges.push_back(edge(3, 8, 110, 15));  // puts x at 200 s, 80 s from its clock
    edges.push_back(edge(0, 5, 50, 5));    // b1 is at 40 s: not honoured
    st.place(edges);
    ASSERT_TRUE(st.placement.offsets[8]);
    const std::string err = captured([&] { run::clock_veto(st); });
    EXPECT_EQ(err,
              "VETO\ta3\tx\toff 110.0\texp Some((30.0, 4.0))\tconf 15.0\n"
              "proven [true, true] jitter [2.0, 2.0]\n");
    EXPECT_EQ(st.placement.edges.size(), 7u);
    EXPECT_FALSE(st.placement.offsets[8]);
    for (const auto& e : st.placement.edges) EXPECT_TRUE(e.honoured);
}

TEST(clock_veto, keeps_edges_the_clocks_cannot_judge) {
    auto clips = two_clocks();
    for (auto& c : clips) c.recorded_s.reset();
    auto st = shoot::state_of(clips);
    auto edges = true_chain();
    edges.push_back(edge(3, 8, 110, 15));
    st.place(edges);
    const auto before = st.placement.offsets;
    // Without VDEBUG nothing is written.
    unsetenv("VDEBUG");
    ::testing::internal::CaptureStderr();
    run::clock_veto(st);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(st.placement.edges.size(), 8u);
    EXPECT_EQ(st.placement.offsets, before);
}

TEST(guided_rematch, rematch_jitter_bounds) {
    const struct {
        std::vector<double> deviations;
        double jitter;
    } cases[] = {
        {{}, 60.0},
        {{0.1, 0.1}, 60.0},      // fewer than 3 deviations
        {{0.1, 0.1, 0.1}, 2.0},  // 1.44478 raised to the floor
        {{0.0, 0.0, 0.0}, 2.0},
        {{1.0, 1.0, 1.0, 5.0}, 5.4478},  // median 1.0
        {{200.0, 200.0, 200.0}, 600.0},  // 890.56 lowered to the ceiling
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(run::rematch_jitter(c.deviations), c.jitter);
}

TEST(guided_rematch, scan_stops_only_beyond_end_plus_slack) {
    EXPECT_FALSE(run::beyond_reach(1160.0, 1000.0, 40.0f, 120.0));  // exactly at the end plus W
    EXPECT_TRUE(run::beyond_reach(1160.001, 1000.0, 40.0f, 120.0));
    EXPECT_FALSE(run::beyond_reach(900.0, 1000.0, 40.0f, 0.0));
}

namespace {

// rec (track 0, 0..200 s); cam0 at 20 s and cam1 at 120 s (track 1, 40 s each); side (track 2)
// overlaps rec but its track never shares a group. Only rec - cam0 is placed.
struct Guided {
    std::vector<ClipInput> clips;
    graph::Placement placement;
};

std::vector<bool> all_usable(std::size_t n) {
    return std::vector<bool>(n, true);
}

std::vector<float> durations_of(const std::vector<ClipInput>& clips) {
    std::vector<float> d;
    for (const auto& c : clips) d.push_back(static_cast<float>(c.features.size()) / 62.5f);
    return d;
}

Guided guided_shoot() {
    const auto w = world(21, 14000);
    Guided g;
    g.clips.push_back(slice(w, 0, 12500, 0, "rec", 1));
    g.clips.push_back(slice(w, 1250, 2500, 1, "cam0", 2));
    g.clips.push_back(slice(w, 7500, 2500, 1, "cam1", 3));
    g.clips.push_back(slice(w, 5000, 2500, 2, "side", 4));
    g.clips[0].recorded_s = 1000.0;
    g.clips[1].recorded_s = 5020.0;
    g.clips[2].recorded_s = 5120.3;
    g.clips[3].recorded_s = 9080.0;
    const std::vector<graph::OrderKey> keys{{0, 0}, {1, 1}, {2, 2}, {3, 3}};
    g.placement = graph::place(g.clips.size(), {edge(0, 1, 20, 30)}, durations_of(g.clips), keys);
    return g;
}

}  // namespace

TEST(guided_rematch, finds_the_match_the_clocks_predict) {
    auto g = guided_shoot();
    g.clips[0].phase = 1;
    g.clips[2].phase = 2;  // no phase rule in the re-matching
    const auto found = run::guided_edges(g.clips, all_usable(4), durations_of(g.clips), SyncOptions{}, g.placement);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].a, 0u);
    EXPECT_EQ(found[0].b, 2u);
    EXPECT_NEAR(found[0].m.offset_s, 120.0f, shoot::frame_s);
    EXPECT_TRUE(found[0].honoured);
    EXPECT_FALSE(found[0].by_clock);
}

TEST(guided_rematch, skips_grouped_pairs_single_tracks_and_unlinked_tracks) {
    auto g = guided_shoot();
    // cam1 already in rec's group: nothing left to find (side's track is never linked).
    auto durations = durations_of(g.clips);
    const std::vector<graph::OrderKey> keys{{0, 0}, {1, 1}, {2, 2}, {3, 3}};
    const auto grouped = graph::place(4, {edge(0, 1, 20, 30), edge(0, 2, 120, 30)}, durations, keys);
    EXPECT_TRUE(run::guided_edges(g.clips, all_usable(4), durations, SyncOptions{}, grouped).empty());
    // Unusable clips are never candidates.
    std::vector<bool> usable{true, true, false, true};
    EXPECT_TRUE(run::guided_edges(g.clips, usable, durations, SyncOptions{}, g.placement).empty());
    // One track: no links, no predictions.
    for (auto& c : g.clips) c.track = 0;
    EXPECT_TRUE(run::guided_edges(g.clips, all_usable(4), durations, SyncOptions{}, g.placement).empty());
}

TEST(guided_rematch, records_new_edges_and_places_again) {
    auto g = guided_shoot();
    auto st = shoot::state_of(g.clips);
    st.placement = g.placement;
    st.pair_results.push_back(PairResult{"rec", "cam0", 20, 30, true});
    run::guided_rematch(st);
    ASSERT_EQ(st.pair_results.size(), 2u);
    EXPECT_EQ(st.pair_results[1].a_id, "rec");
    EXPECT_EQ(st.pair_results[1].b_id, "cam1");
    EXPECT_TRUE(st.pair_results[1].accepted);
    ASSERT_TRUE(st.placement.offsets[2]);
    EXPECT_NEAR(*st.placement.offsets[2] - *st.placement.offsets[0], 120.0f, shoot::frame_s);
    bool carries_index = false;
    for (const auto& e : st.placement.edges)
        if (e.a == 0 && e.b == 2) carries_index = e.pair == 1u;
    EXPECT_TRUE(carries_index);
}
