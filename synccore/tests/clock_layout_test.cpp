#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "clock_shoot.hpp"
#include "synccore/clock.hpp"

namespace synccore::clock {
namespace {

using test::ClockShoot;

// Two audio groups on the proven track 0 (main clock) plus track 1 (no recording times).
// Group 0 covers main time [early, early + 50], group 1 [late, late + 50]; graph::place put
// them at 0 and 52 on the timeline. Clips 0-2 are group 0, clips 3-5 group 1.
ClockShoot two_groups(double early_s, double late_s, uint32_t early_group = 0) {
    const uint32_t late_group = 1 - early_group;
    ClockShoot s;
    auto tied = [&](double main_s, double start_s, float placed_at_s, uint32_t g) {
        s.add_tied(0, main_s, placed_at_s - start_s, g, 30.0f);
    };
    tied(early_s, early_s, 0.0f, early_group);
    tied(early_s + 20, early_s, 0.0f, early_group);
    s.add(1, std::nullopt, 5.0f, early_group, 30.0f);
    tied(late_s, late_s, 52.0f, late_group);
    tied(late_s + 20, late_s, 52.0f, late_group);
    s.add(1, std::nullopt, 57.0f, late_group, 30.0f);
    return s;
}

std::vector<uint32_t> lay_out(ClockShoot& s) {
    const ClockModel m = ClockModel::build(s.clips, s.placement);
    return lay_out_by_clock(s.clips, s.placement, s.durations, m, s.excluded);
}

TEST(clock_layout, without_anchors_leaves_the_placement_unchanged) {
    ClockShoot s;
    for (int k = 0; k < 3; ++k) s.add_tied(0, 100.0 * k, 7.0, 0);  // three deviations: unproven
    s.add(1, 40.0, 3.0f, 0);
    s.add(1, 900.0, std::nullopt, std::nullopt);
    const graph::Placement before = s.placement;
    EXPECT_TRUE(lay_out(s).empty());
    EXPECT_EQ(s.placement.offsets, before.offsets);
    EXPECT_EQ(s.placement.groups, before.groups);
    EXPECT_EQ(s.placement.group_count, before.group_count);

    ClockShoot empty;
    EXPECT_TRUE(lay_out(empty).empty());
}

TEST(clock_layout, groups_an_hour_apart_keep_clock_order_five_seconds_apart) {
    // Whatever the audio group numbering, the earlier recording comes first.
    for (uint32_t early_group : {0u, 1u}) {
        ClockShoot s = two_groups(1000.0, 4600.0, early_group);
        EXPECT_TRUE(lay_out(s).empty());
        SCOPED_TRACE(early_group);
        EXPECT_EQ(s.placement.offsets, (std::vector<std::optional<float>>{0.0f, 20.0f, 5.0f, 55.0f, 75.0f, 60.0f}));
        EXPECT_EQ(s.placement.groups, (std::vector<std::optional<uint32_t>>{0, 0, 0, 1, 1, 1}));
        EXPECT_EQ(s.placement.group_count, 2u);
    }
}

TEST(clock_layout, gap_of_ten_seconds_stays_longer_shrinks_to_five) {
    struct Case {
        double gap_s;
        float late_offset_s;
    };
    for (const Case& c : {Case{10.0, 60.0f}, Case{10.5, 55.0f}, Case{3.0, 53.0f}}) {
        ClockShoot s = two_groups(1000.0, 1050.0 + c.gap_s);  // group 0 ends at main 1050
        lay_out(s);
        SCOPED_TRACE(c.gap_s);
        EXPECT_EQ(s.placement.offsets[3], c.late_offset_s);
    }
}

TEST(clock_layout, unplaced_clip_within_twelve_hours_of_the_span_is_placed) {
    struct Case {
        double hours_after;
        bool placed;
    };
    for (const Case& c : {Case{13.0, false}, Case{11.0, true}}) {
        ClockShoot s = two_groups(1000.0, 4600.0);
        const uint32_t x = s.add(0, 4650.0 + c.hours_after * 3600.0, std::nullopt, std::nullopt);
        const auto placed = lay_out(s);
        SCOPED_TRACE(c.hours_after);
        EXPECT_EQ(placed, c.placed ? std::vector<uint32_t>{x} : std::vector<uint32_t>{});
        EXPECT_EQ(s.placement.offsets[x].has_value(), c.placed);
        if (!c.placed) continue;
        EXPECT_EQ(s.placement.offsets[x], 110.0f);  // 5 s after group 1, which now ends at 105
        EXPECT_EQ(s.placement.groups[x], 2u);
        EXPECT_EQ(s.placement.group_count, 3u);
    }
}

TEST(clock_layout, predicted_clips_chain_within_nine_hundred_seconds) {
    struct Case {
        double apart_s;
        uint32_t second_group;
        float second_offset_s;
    };
    // 10 s clips: 600 s apart leaves a 590 s gap (one block), 1000 s a 990 s gap (two).
    for (const Case& c : {Case{600.0, 2, 125.0f}, Case{1000.0, 3, 125.0f}}) {
        ClockShoot s = two_groups(1000.0, 4600.0);
        const uint32_t x = s.add(0, 8000.0 + c.apart_s, std::nullopt, std::nullopt);
        const uint32_t y = s.add(0, 8000.0, std::nullopt, std::nullopt);
        const auto placed = lay_out(s);
        SCOPED_TRACE(c.apart_s);
        EXPECT_EQ(placed, (std::vector<uint32_t>{y, x}));  // by start, not by clip number
        EXPECT_EQ(s.placement.groups[y], 2u);
        EXPECT_EQ(s.placement.groups[x], c.second_group);
        EXPECT_EQ(s.placement.offsets[y], 110.0f);
        EXPECT_EQ(s.placement.offsets[x], c.second_offset_s);  // each gap shrinks on its own
        EXPECT_EQ(s.placement.group_count, c.second_group + 1);
    }
}

TEST(clock_layout, colliding_predictions_of_one_track_and_folder_keep_the_lower_clip) {
    struct Case {
        std::optional<uint32_t> second_folder;
        double second_start_s;
        bool both;
    };
    const Case cases[] = {
        {std::nullopt, 8005.0, false},  // same folder, 5 s overlap
        {std::nullopt, 8009.0, true},   // 1 s overlap is within the margin
        {2u, 8005.0, true},             // another folder
    };
    for (const Case& c : cases) {
        ClockShoot s = two_groups(1000.0, 4600.0);
        const uint32_t x = s.add(0, 8000.0, std::nullopt, std::nullopt);
        const uint32_t y = s.add(0, c.second_start_s, std::nullopt, std::nullopt, 10.0f, c.second_folder);
        const auto placed = lay_out(s);
        SCOPED_TRACE(c.second_start_s);
        EXPECT_EQ(placed, c.both ? std::vector<uint32_t>({x, y}) : std::vector<uint32_t>({x}));
        EXPECT_EQ(s.placement.offsets[y].has_value(), c.both);
    }
}

TEST(clock_layout, colliding_block_is_pushed_past_the_laid_clip) {
    struct Case {
        double clip3_main_s;
        std::optional<uint32_t> clip3_folder;
        std::optional<double> extra_main_s;  // another 30 s clip of track 0 in group 0
        float clip3_offset_s;
    };
    const Case cases[] = {
        {1070.0, std::nullopt, std::nullopt, 102.0f},  // 30 s overlap: moves 32 s
        {1099.0, std::nullopt, std::nullopt, 99.0f},   // 1.0 s overlap at its start: stays
        {1070.0, 1u, std::nullopt, 70.0f},             // another folder: stays
        {1070.0, std::nullopt, 1135.0, 167.0f},        // the first push makes a second collision
        {1099.0, std::nullopt, 1169.0, 99.0f},         // 1.0 s overlap at clip 4's end: stays
        {1099.0, std::nullopt, 1168.0, 200.0f},        // 2 s there: pushed 60 s, then 41 s
    };
    for (const Case& c : cases) {
        // Group 0: clip 0 [1000, 1030], clip 1 [1040, 1100] (main time), clip 2 on track 1.
        // Group 1: clip 3 (60 s), clip 4 [1140, 1170], clip 5 on track 1 at 1075.
        ClockShoot s;
        s.add_tied(0, 1000.0, -1000.0, 0, 30.0f);
        s.add_tied(0, 1040.0, -1000.0, 0, 60.0f);
        s.add(1, std::nullopt, 0.0f, 0, 10.0f);
        s.add_tied(0, c.clip3_main_s, -950.0, 1, 60.0f, c.clip3_folder);
        s.add_tied(0, 1140.0, -950.0, 1, 30.0f);
        s.add(1, std::nullopt, 125.0f, 1, 15.0f);
        if (c.extra_main_s) s.add_tied(0, *c.extra_main_s, -1000.0, 0, 30.0f);
        lay_out(s);
        SCOPED_TRACE(c.clip3_offset_s);
        EXPECT_EQ(s.placement.offsets[0], 0.0f);
        EXPECT_EQ(s.placement.offsets[1], 40.0f);
        EXPECT_EQ(s.placement.offsets[3], c.clip3_offset_s);
        EXPECT_EQ(s.placement.offsets[4], c.clip3_offset_s + static_cast<float>(1140.0 - c.clip3_main_s));
        EXPECT_EQ(s.placement.groups[3], 1u);
    }
}

TEST(clock_layout, groups_without_a_clock_follow_in_group_order) {
    ClockShoot s = two_groups(1000.0, 4600.0);
    s.add(2, std::nullopt, 300.0f, 3);
    s.add(2, std::nullopt, 305.0f, 3);
    s.add(3, std::nullopt, 200.0f, 2);
    s.add(3, std::nullopt, 210.0f, 2);
    lay_out(s);
    // The clock-tied blocks end at 3650 before shrinking, 105 after; then 2 s gaps.
    EXPECT_EQ(s.placement.offsets[8], 107.0f);
    EXPECT_EQ(s.placement.offsets[9], 117.0f);
    EXPECT_EQ(s.placement.groups[8], 2u);
    EXPECT_EQ(s.placement.offsets[6], 129.0f);
    EXPECT_EQ(s.placement.offsets[7], 134.0f);
    EXPECT_EQ(s.placement.groups[6], 3u);
    EXPECT_EQ(s.placement.group_count, 4u);
}

TEST(clock_layout, only_unexcluded_clips_of_main_clock_tracks_are_placed) {
    ClockShoot s = two_groups(1000.0, 4600.0);
    // Track 2 is proven but its own root: group 2 has no clock offset on the main clock.
    for (int k = 0; k < 4; ++k) s.add_tied(2, 2000.0 + 20 * k, -1900.0, 2);
    const uint32_t other_root = s.add(2, 2200.0, std::nullopt, std::nullopt);
    const uint32_t excluded = s.add(0, 2000.0, std::nullopt, std::nullopt);
    s.excluded[excluded] = true;
    const uint32_t kept = s.add(0, 2500.0, std::nullopt, std::nullopt);
    EXPECT_EQ(lay_out(s), std::vector<uint32_t>{kept});
    EXPECT_FALSE(s.placement.offsets[other_root]);
    EXPECT_FALSE(s.placement.groups[excluded]);
    EXPECT_EQ(s.placement.offsets[kept], 55.0f);  // 5 s after group 0
    EXPECT_EQ(s.placement.groups[kept], 1u);      // clock order: group 0, the clip, group 1
    EXPECT_EQ(s.placement.groups[3], 2u);
    EXPECT_EQ(s.placement.groups[6], 3u);       // track 2's group after the clock-tied ones
    EXPECT_EQ(s.placement.offsets[3], 70.0f);   // 5 s after the clip
    EXPECT_EQ(s.placement.offsets[6], 122.0f);  // 2 s after group 1's end
}

TEST(clock_layout, multi_day_recording_times_keep_sub_millisecond_positions) {
    // Epoch recording times, the second group three days later; two clock-placed clips after
    // it (two folders of one track) are 20.0037 s apart. Narrowing ~260000 s positions before the shrink would round
    // that difference to 1/64 s steps.
    const double epoch_s = 1.7e9;
    const double late_s = epoch_s + 3 * 86400.0;
    ClockShoot s = two_groups(epoch_s, late_s);
    const uint32_t x = s.add(0, late_s + 1000.0, std::nullopt, std::nullopt, 30.0f);
    const uint32_t y = s.add(0, late_s + 1020.0037, std::nullopt, std::nullopt, 30.0f, 1u);
    lay_out(s);
    EXPECT_EQ(s.placement.offsets[3], 55.0f);
    EXPECT_EQ(s.placement.offsets[x], 110.0f);
    ASSERT_TRUE(s.placement.offsets[y]);
    EXPECT_NEAR(*s.placement.offsets[y], 130.0037, 1e-4);
}

}  // namespace
}  // namespace synccore::clock
