#include "synccore/clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "clock_shoot.hpp"

namespace synccore::clock {
namespace {

using test::ClockShoot;

TEST(clock_median, odd_even_and_total_order) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(median({}), 0.0);
    EXPECT_EQ(median({3.0}), 3.0);
    EXPECT_EQ(median({5.0, 1.0, 3.0}), 3.0);
    EXPECT_EQ(median({4.0, 1.0, 3.0, 2.0}), 2.5);
    EXPECT_EQ(median({nan, 1.0, 2.0}), 2.0);   // +NaN sorts last
    EXPECT_EQ(median({-nan, 1.0, 2.0}), 1.0);  // -NaN sorts first
}

// One track, four placed clips in one group with the given residuals (offset - recorded).
ClockModel model_from_residuals(std::initializer_list<double> residuals) {
    ClockShoot s;
    for (double r : residuals) s.add(0, -r, 0.0f, 0);
    return ClockModel::build(s.clips, s.placement);
}

TEST(clock_model, jitter_and_proof_from_median_absolute_deviation) {
    struct Case {
        std::initializer_list<double> residuals;
        double jitter_s;
        bool proven;
    };
    const Case cases[] = {
        {{10.0, 10.2, 10.4, 10.6}, 2.38956, true},  // median 10.3, MAD 0.2
        {{7.0, 7.0, 7.0, 7.0}, 2.0, true},          // perfect clock: 1.5 raised to the floor
        {{-3.0, -3.0, 3.0, 3.0}, 14.8434, true},    // MAD 3.0
        {{-3.1, -3.1, 3.1, 3.1}, 15.28818, false},  // MAD 3.1: above 15, kept unclamped
        {{-200, -200, 200, 200}, 600.0, false},     // MAD 200: the ceiling
        {{1.0, 2.0, 3.0}, 15.0, false},             // three deviations: unmeasured
    };
    for (const Case& c : cases) {
        const ClockModel m = model_from_residuals(c.residuals);
        SCOPED_TRACE(c.jitter_s);
        ASSERT_EQ(m.jitter.size(), 1u);
        EXPECT_NEAR(m.jitter[0], c.jitter_s, 1e-9);
        EXPECT_EQ(m.proven[0], c.proven);
        EXPECT_EQ(m.anchors[0].has_value(), c.proven);
    }
}

TEST(clock_model, residuals_need_recorded_time_group_and_offset) {
    ClockShoot s;
    s.add(1, 100.0, 5.0f, 0);
    s.add(1, std::nullopt, 9.0f, 0);              // no recorded time
    s.add(1, 200.0, std::nullopt, std::nullopt);  // unplaced
    s.add(1, 300.0, 7.0f, 0);
    const ClockModel m = ClockModel::build(s.clips, s.placement);
    ASSERT_EQ(m.jitter.size(), 2u);  // tracks 0 and 1
    ASSERT_EQ(m.medians.size(), 1u);
    EXPECT_EQ(m.medians.at({1, 0}), 0.5 * ((5.0 - 100.0) + (7.0 - 300.0)));
    EXPECT_EQ(m.jitter[0], 15.0);
    EXPECT_FALSE(m.proven[0]);
}

// Tracks 0 and 1, both proven, sharing groups 0 and 1; track 1's clock is 7 s behind track 0's.
ClockShoot two_linked_tracks() {
    ClockShoot s;
    for (uint32_t g = 0; g < 2; ++g) {
        const double base = 1000.0 * g;
        const double residual = -500.0 + 3.0 * g;
        s.add_tied(0, base + 0, residual, g);
        s.add_tied(0, base + 20, residual, g);
        s.add_tied(1, base + 5 - 7.0, residual + 7.0, g);
        s.add_tied(1, base + 30 - 7.0, residual + 7.0, g);
    }
    return s;
}

TEST(clock_model, anchors_link_proven_tracks_that_share_groups) {
    ClockShoot s = two_linked_tracks();
    s.add(2, 50.0, std::nullopt, std::nullopt);  // a track with no placed clips
    const ClockModel m = ClockModel::build(s.clips, s.placement);
    ASSERT_EQ(m.anchors.size(), 3u);
    ASSERT_TRUE(m.anchors[0] && m.anchors[1]);
    EXPECT_EQ(m.anchors[0]->root, 0u);
    EXPECT_EQ(m.anchors[0]->clock_offset_s, 0.0);
    EXPECT_EQ(m.anchors[1]->root, 0u);
    EXPECT_NEAR(m.anchors[1]->clock_offset_s, 7.0, 1e-9);
    EXPECT_FALSE(m.anchors[2]);

    // Clip 2 (track 1, recorded 998) against clip 0 (track 0, recorded 0) sits 5 s later.
    const auto e = m.expected_offset(s.clips, 0, 2);
    ASSERT_TRUE(e);
    EXPECT_NEAR(e->offset_s, 5.0, 1e-9);
    EXPECT_EQ(e->tolerance_s, 4.0);
    const auto back = m.expected_offset(s.clips, 2, 0);
    ASSERT_TRUE(back);
    EXPECT_NEAR(back->offset_s, -5.0, 1e-9);
    // Clips of one track: the difference of recorded times.
    const auto same = m.expected_offset(s.clips, 0, 1);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->offset_s, 20.0);
    EXPECT_EQ(same->tolerance_s, 4.0);
    EXPECT_FALSE(m.expected_offset(s.clips, 0, 8));  // unanchored track
}

TEST(clock_model, separate_clusters_have_no_expected_offset) {
    ClockShoot s;
    for (int k = 0; k < 4; ++k) s.add_tied(0, 10.0 * k, -3.0, 0);
    for (int k = 0; k < 4; ++k) s.add_tied(1, 10.0 * k, 40.0, 1);
    const ClockModel m = ClockModel::build(s.clips, s.placement);
    ASSERT_TRUE(m.anchors[0] && m.anchors[1]);
    EXPECT_EQ(m.anchors[0]->root, 0u);
    EXPECT_EQ(m.anchors[1]->root, 1u);
    EXPECT_FALSE(m.expected_offset(s.clips, 0, 4));
    EXPECT_TRUE(m.expected_offset(s.clips, 4, 5));
}

TEST(clock_model, offset_in_group_uses_a_linked_track) {
    ClockShoot s = two_linked_tracks();
    // Group 2 holds only track-0 clips: track 1's residual there follows from its clock offset.
    s.add_tied(0, 5000.0, 12.0, 2);
    s.add_tied(0, 5020.0, 12.0, 2);
    const ClockModel m = ClockModel::build(s.clips, s.placement);
    EXPECT_EQ(m.offset_in_group(0, 2), 12.0);
    ASSERT_TRUE(m.offset_in_group(1, 2));
    EXPECT_NEAR(*m.offset_in_group(1, 2), 19.0, 1e-9);
    EXPECT_FALSE(m.offset_in_group(0, 3));
    EXPECT_FALSE(m.offset_in_group(7, 0));
}

// Track 0 proven with residual -1000: four clips in group 0 covering [0, 70] on the timeline.
ClockShoot one_proven_group() {
    ClockShoot s;
    for (int k = 0; k < 4; ++k) s.add_tied(0, 1000.0 + 20.0 * k, -1000.0, 0);
    return s;
}

TEST(clock_placement_edges, nine_hundred_seconds_from_the_group_is_the_limit) {
    struct Case {
        double recorded_s;
        bool edge;
    };
    const Case cases[] = {
        {1970.0, true},           // predicted 900 s after the group's end
        {1971.0, false},          // 901 s after
        {1000.0 - 910.0, true},   // ends 900 s before the group's start
        {1000.0 - 911.0, false},  // ends 901 s before
        {1025.0, false},          // inside the group, 5 s over a placed clip of its own track
    };
    for (const Case& c : cases) {
        ClockShoot s = one_proven_group();
        const uint32_t x = s.add(0, c.recorded_s, std::nullopt, std::nullopt);
        const ClockModel m = ClockModel::build(s.clips, s.placement);
        const auto edges = m.placement_edges(s.clips, s.placement, s.durations, s.excluded);
        SCOPED_TRACE(c.recorded_s);
        ASSERT_EQ(edges.size(), c.edge ? 1u : 0u);
        if (!c.edge) continue;
        EXPECT_EQ(edges[0].a, 0u);
        EXPECT_EQ(edges[0].b, x);
        EXPECT_EQ(edges[0].m.offset_s, static_cast<float>(c.recorded_s - 1000.0));
        EXPECT_EQ(edges[0].m.confidence, 0.0f);
        EXPECT_EQ(edges[0].m.n_lags, 0u);
        EXPECT_TRUE(edges[0].honoured);
        EXPECT_TRUE(edges[0].by_clock);
        EXPECT_FALSE(edges[0].pair);
    }
}

TEST(clock_placement_edges, colliding_predictions_on_one_track_keep_the_lower_clip) {
    struct Case {
        double second_recorded_s;
        bool both;
    };
    // The first clip is predicted at [200, 210]; the margin is min(jitter 2.0, 1.0) = 1.0.
    for (const Case& c : {Case{1205.0, false}, Case{1209.0, true}, Case{1191.0, true}, Case{1192.0, false}}) {
        ClockShoot s = one_proven_group();
        s.add(0, 1200.0, std::nullopt, std::nullopt);
        s.add(0, c.second_recorded_s, std::nullopt, std::nullopt);
        const ClockModel m = ClockModel::build(s.clips, s.placement);
        const auto edges = m.placement_edges(s.clips, s.placement, s.durations, s.excluded);
        SCOPED_TRACE(c.second_recorded_s);
        ASSERT_EQ(edges.size(), c.both ? 2u : 1u);
        EXPECT_EQ(edges[0].b, 4u);
    }
}

TEST(clock_placement_edges, skips_excluded_unproven_and_timeless_clips) {
    ClockShoot s = one_proven_group();
    const uint32_t excluded = s.add(0, 1500.0, std::nullopt, std::nullopt);
    s.excluded[excluded] = true;
    s.add(0, std::nullopt, std::nullopt, std::nullopt);  // no recorded time
    s.add(1, 1600.0, std::nullopt, std::nullopt);        // unproven track
    const ClockModel m = ClockModel::build(s.clips, s.placement);
    EXPECT_TRUE(m.placement_edges(s.clips, s.placement, s.durations, s.excluded).empty());
    // Missing excluded flags count as false.
    EXPECT_EQ(m.placement_edges(s.clips, s.placement, s.durations, {}).size(), 1u);
}

TEST(clock_placement_edges, nearest_group_wins) {
    ClockShoot s = two_linked_tracks();  // groups at [-500, -460] and [503, 543] on the timeline
    // Recorded 700 on track 0: group 0 predicts [200, 210] (660 s after it), group 1 predicts
    // [203, 213] (290 s before it); the nearer group 1 wins.
    const uint32_t x = s.add(0, 700.0, std::nullopt, std::nullopt);
    const ClockModel m = ClockModel::build(s.clips, s.placement);
    const auto edges = m.placement_edges(s.clips, s.placement, s.durations, s.excluded);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].b, x);
    EXPECT_EQ(edges[0].a, 4u);  // lowest clip of group 1, at 503
    EXPECT_EQ(edges[0].m.offset_s, -300.0f);
}

}  // namespace
}  // namespace synccore::clock
