// Conflict finding, the forest path's weakest edge, and the conflict loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "run_state.hpp"
#include "sync_fixture.hpp"

using namespace synccore;
using shoot::edge;
using shoot::timed_clip;
using ::testing::ElementsAre;
using Conflicts = std::vector<run::Conflict>;

namespace {

// Fills only offsets and groups; edges and group_count stay default-constructed, which is enough
// for run::conflicts but not for the tree-walking tests.
graph::Placement placed_at(std::vector<std::optional<float>> offsets, std::vector<std::optional<uint32_t>> groups) {
    graph::Placement p;
    p.offsets = std::move(offsets);
    p.groups = std::move(groups);
    return p;
}

// Linear scan for the first edge stored exactly as (a, b); the order matters, so a lookup of (b,
// a) returns nullopt.
std::optional<std::size_t> position_of(const graph::Placement& p, uint32_t a, uint32_t b) {
    for (std::size_t k = 0; k < p.edges.size(); ++k)
        if (p.edges[k].a == a && p.edges[k].b == b) return k;
    return std::nullopt;
}

// Direction-sensitive like position_of: an edge stored as (b, a) does not count.
bool has_edge(const graph::Placement& p, uint32_t a, uint32_t b) {
    return position_of(p, a, b).has_value();
}

}  // namespace

// Each case places clip a at 0 and clip b at start2, so the overlap is dur1 - start2 when b starts
// inside a; for example 120 - 119.6 leaves 0.4 s.
TEST(conflicts, overlapping_recordings_of_one_source) {
    const struct {
        const char* what;
        float start2, dur1, dur2;
        std::optional<uint32_t> folder1, folder2;
        uint32_t group2;
        bool conflict;
    } cases[] = {
        {"copies 0.3 s apart", 0.3f, 120.0f, 120.8f, {}, {}, 0, false},
        {"0.7 s apart", 0.7f, 120.0f, 120.8f, {}, {}, 0, true},
        {"lengths 1.5 s apart", 0.3f, 120.0f, 121.5f, {}, {}, 0, true},
        {"other folder", 50.0f, 120.0f, 120.0f, 1, 2, 0, false},
        {"absent folder is folder 0", 50.0f, 120.0f, 120.0f, {}, 0, 0, true},
        {"other group", 50.0f, 120.0f, 120.0f, {}, {}, 1, false},
        {"0.4 s of overlap", 119.6f, 120.0f, 30.0f, {}, {}, 0, false},
        {"0.6 s of overlap", 119.4f, 120.0f, 30.0f, {}, {}, 0, true},
    };
    for (const auto& c : cases) {
        // Both clips are on track 3 with no recorded time, so only folder, group, start and length
        // decide the outcome.
        std::vector<ClipInput> clips{timed_clip("a", 3, {}), timed_clip("b", 3, {})};
        clips[0].folder = c.folder1;
        clips[1].folder = c.folder2;
        const auto p = placed_at({0.0f, c.start2}, {0u, c.group2});
        const std::vector<float> durations{c.dur1, c.dur2};
        // With a null model only the overlap sweep runs; no clock residuals are checked.
        const auto found = run::conflicts(clips, durations, p, nullptr);
        const Conflicts expected = c.conflict ? Conflicts{{0, 1}} : Conflicts{};
        EXPECT_EQ(found, expected) << c.what;
    }
}

TEST(conflicts, clock_residuals_against_the_track_median) {
    // Clips of one proven track in different folders (so the sweep stays quiet), median 100 s.
    clock::ClockModel model;
    model.jitter = {2.0};
    model.proven = {true};
    model.medians = {{{0, 0}, 100.0}};
    // Each clip gets its own folder and sits 40 s after the previous one with 20 s length, so the
    // sweep never overlaps them and only residuals can conflict.
    const auto check = [&](std::vector<double> residuals, bool proven, Conflicts expected) {
        std::vector<ClipInput> clips;
        std::vector<std::optional<float>> offsets;
        for (std::size_t k = 0; k < residuals.size(); ++k) {
            clips.push_back(timed_clip("z" + std::to_string(k), 0, {}));
            clips.back().folder = static_cast<uint32_t>(k);
            offsets.push_back(static_cast<float>(40.0 * static_cast<double>(k)));
        }
        for (std::size_t k = 0; k < residuals.size(); ++k)
            clips[k].recorded_s = static_cast<double>(*offsets[k]) - 100.0 - residuals[k];
        model.proven = {proven};
        const auto p = placed_at(offsets, std::vector<std::optional<uint32_t>>(residuals.size(), 0u));
        const std::vector<float> durations(residuals.size(), 20.0f);
        EXPECT_EQ(run::conflicts(clips, durations, p, &model), expected);
        // The same clips without a model give nothing, which confirms the expected conflicts come
        // from the clock check.
        EXPECT_TRUE(run::conflicts(clips, durations, p, nullptr).empty());
    };
    check({0.0, 0.4, 9.0}, true, {{0, 2}});
    // Clip 2 has residual 0, so it is the reference: clip 0 (9) and clip 3 (-3) are flagged
    // against it, while clip 1 (0.4) is not.
    check({9.0, 0.4, 0.0, -3.0}, true, {{2, 0}, {2, 3}});  // the smallest |r| is the reference
    check({0.0, 4.1}, true, {{0, 1}});                     // two entries: more than 2 x jitter
    check({0.0, 3.9}, true, {});
    check({0.0, 0.4, 9.0}, false, {});
}

TEST(conflicts, sweep_conflicts_come_before_clock_conflicts) {
    clock::ClockModel model;
    model.jitter = {2.0, 2.0};
    model.proven = {false, true};
    model.medians = {{{1, 0}, 0.0}};
    // Track 0 is unproven, so a and b can only conflict by overlapping (0-20 and 5-25). Track 1 is
    // proven with median 0: c sits at residual 0 and d at 30.
    std::vector<ClipInput> clips{timed_clip("a", 0, {}), timed_clip("b", 0, {}), timed_clip("c", 1, 0.0),
                                 timed_clip("d", 1, 0.0)};
    clips[3].folder = 1;
    const auto p = placed_at({0.0f, 5.0f, 0.0f, 30.0f}, {0u, 0u, 0u, 0u});
    EXPECT_EQ(run::conflicts(clips, std::vector<float>(4, 20.0f), p, &model), (Conflicts{{0, 1}, {2, 3}}));
}

TEST(conflicts, weakest_tree_edge_on_the_path) {
    const auto clips = std::vector<ClipInput>(6, timed_clip("c", 0, {}));
    const std::vector<graph::OrderKey> keys{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
    // The 0 - 3 edge closes the cycle 0-1-2-3. The assertions below show the path from 0 to 3
    // running through 1 and 2, so that edge is not on the forest path. Clips 4 and 5 form a
    // separate tree.
    const auto p =
        graph::place(6, {edge(0, 1, 1, 9), edge(1, 2, 1, 5), edge(2, 3, 1, 5), edge(0, 3, 3, 1), edge(4, 5, 1, 9)},
                     std::vector<float>(6, 10.0f), keys);
    // Edges 1 - 2 and 2 - 3 tie on their last argument, 5, so the result depends on which end is
    // passed second.
    EXPECT_EQ(run::weakest_tree_edge(p, 0, 3), position_of(p, 2, 3));  // a tie goes to the edge nearer y
    EXPECT_EQ(run::weakest_tree_edge(p, 3, 0), position_of(p, 1, 2));
    EXPECT_EQ(run::weakest_tree_edge(p, 0, 1), position_of(p, 0, 1));
    EXPECT_EQ(run::weakest_tree_edge(p, 0, 4), std::nullopt);  // other group
    EXPECT_EQ(run::weakest_tree_edge(p, 2, 2), std::nullopt);
}

namespace {

// y (clip 0) and x (clip 1) share track 0 and would overlap; clips 2.. sit on tracks of their own.
std::vector<ClipInput> pair_with_helpers(std::size_t helpers) {
    std::vector<ClipInput> clips{timed_clip("y", 0, {}), timed_clip("x", 0, {})};
    // A letter from k % 26 plus the digits of k / 26 keeps the names unique beyond 26 helpers (a0
    // … z0, a1 …). Helper k goes on track 1 + k, so no helper shares a track with y, x or another
    // helper.
    for (std::size_t k = 0; k < helpers; ++k)
        clips.push_back(timed_clip(std::string(1, static_cast<char>('a' + k % 26)) + std::to_string(k / 26),
                                   static_cast<uint32_t>(1 + k), {}));
    return clips;
}

// Turning off the clock model leaves overlap on a shared track as the only source of conflicts.
SyncOptions no_clock() {
    SyncOptions o;
    o.clock_model = false;
    return o;
}

}  // namespace

TEST(conflict_loop, no_conflict_cuts_nothing) {
    const auto clips = pair_with_helpers(1);
    auto st = shoot::state_of(clips, no_clock());
    st.place({edge(0, 2, 0, 10), edge(2, 1, 25, 10)});  // x starts after y ends
    EXPECT_EQ(run::cut_conflicts(st), 0);
    EXPECT_EQ(st.placement.edges.size(), 2u);
}

TEST(conflict_loop, detaches_a_clip_hanging_on_one_edge) {
    // y has three edges, x one (through helper clip 2), x overlaps y: x's edge goes, not y - a.
    const auto clips = pair_with_helpers(3);
    auto st = shoot::state_of(clips, no_clock());
    st.place({edge(0, 2, 0, 10), edge(0, 3, 0, 10), edge(0, 4, 0, 10), edge(1, 2, -5, 20)});
    // VDEBUG is set to an empty string so that cut_conflicts writes its CONFLICT line to stderr.
    // It is unset afterwards so later tests stay silent.
    setenv("VDEBUG", "", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run::cut_conflicts(st), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("VDEBUG");
    // The line names the path's weakest edge even though the decision detaches x.
    EXPECT_EQ(err, "CONFLICT\ty\tx\tcut Some(\"y - a0 conf 10.0\")\n");
    EXPECT_FALSE(has_edge(st.placement, 1, 2));
    EXPECT_TRUE(has_edge(st.placement, 0, 2));
    // With its only edge removed, x drops out of the placement and has no offset.
    EXPECT_FALSE(st.placement.offsets[1]);
}

TEST(conflict_loop, cuts_the_weakest_forest_edge_between_two_connected_clips) {
    // x and y have two edges each; the path x - a - y is joined by its weakest edge y - a.
    const auto clips = pair_with_helpers(3);
    auto st = shoot::state_of(clips, no_clock());
    st.place({edge(0, 2, 0, 10), edge(0, 3, 0, 12), edge(1, 2, 5, 15), edge(1, 4, 0, 14)});
    EXPECT_EQ(run::cut_conflicts(st), 1);
    EXPECT_FALSE(has_edge(st.placement, 0, 2));
    EXPECT_TRUE(has_edge(st.placement, 0, 3));
    EXPECT_TRUE(has_edge(st.placement, 1, 2));
    EXPECT_TRUE(has_edge(st.placement, 1, 4));
    // Cutting y - a leaves y and x in different groups, so their overlap no longer counts as a
    // conflict.
    EXPECT_NE(st.placement.groups[0], st.placement.groups[1]);
}

TEST(conflict_loop, stops_after_sixty_iterations) {
    // x and y joined by many parallel two-edge paths: each iteration cuts one of them.
    const auto ladder = [](std::size_t paths) {
        auto clips = pair_with_helpers(paths);
        std::vector<graph::Edge> edges;
        for (std::size_t k = 0; k < paths; ++k) {
            const auto m = static_cast<uint32_t>(2 + k);
            edges.push_back(edge(1, m, 0, 200.0f - static_cast<float>(k)));
            edges.push_back(edge(m, 0, 5, 199.5f - static_cast<float>(k)));
        }
        return std::make_pair(clips, edges);
    };
    {
        auto [clips, edges] = ladder(70);
        auto st = shoot::state_of(clips, no_clock());
        st.place(edges);
        // Only 60 of the 70 paths are cut; 140 - 60 = 80 edges remain, and y and x still share a
        // group.
        EXPECT_EQ(run::cut_conflicts(st), 60);
        EXPECT_EQ(st.placement.groups[0], st.placement.groups[1]);  // the conflict is still there
        EXPECT_EQ(st.placement.edges.size(), 80u);
    }
    {
        auto [clips, edges] = ladder(20);
        auto st = shoot::state_of(clips, no_clock());
        st.place(edges);
        // With 20 paths, all 20 are cut, and y (clip 0) is left without an offset.
        EXPECT_EQ(run::cut_conflicts(st), 20);
        EXPECT_FALSE(st.placement.offsets[0]);
    }
}
