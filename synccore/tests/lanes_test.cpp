// Taking apart the tracks whose clips the sound puts on different clocks.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "run_state.hpp"

namespace synccore::run {
namespace {

// Clips of a shoot as a placement left them: lane, folder, recorded time, where the sound placed
// them (absent: unplaced) and the track an earlier round gave them (their lane's by default), all
// 20 s long, in group 0.
struct Lane {
    std::vector<ClipInput> clips;
    std::vector<uint32_t> lanes;
    graph::Placement placement;
    std::vector<float> durations;

    void add(uint32_t lane, uint32_t folder, std::optional<double> recorded_s, std::optional<float> offset_s,
             std::optional<uint32_t> track = std::nullopt) {
        ClipInput c;
        lanes.push_back(lane);
        c.track = track.value_or(lane);
        c.folder = folder;
        c.recorded_s = recorded_s;
        clips.push_back(c);
        placement.offsets.push_back(offset_s);
        placement.groups.push_back(offset_s ? std::optional<uint32_t>(0) : std::nullopt);
        placement.group_count = 1;
        durations.push_back(20.0f);
    }
    std::optional<std::vector<uint32_t>> parted() const {
        return lanes_taken_apart(clips, lanes, placement, durations);
    }
};

constexpr double t0 = 1718100000.0;

TEST(lanes_taken_apart, by_card_folder_where_clocks_or_recordings_disagree) {
    // Card 1 and card 3 of one camera on one clock, card 2 of another an hour ahead: the cards
    // that agree stay one track, whatever lies between them; an unplaced clip follows its card.
    Lane hour;
    hour.add(0, 0, std::nullopt, 0.0f);  // the recorder
    hour.add(1, 1, t0 + 5, 5.0f);
    hour.add(1, 2, t0 + 3600 + 8, 8.0f);
    hour.add(1, 3, t0 + 60, 60.0f);
    hour.add(1, 2, t0 + 3600 + 90, std::nullopt);
    EXPECT_EQ(hour.parted(), (std::vector<uint32_t>{0, 1, 2, 1, 2}));

    // Two cards on one clock that record at once are two cameras all the same.
    Lane at_once;
    at_once.add(0, 0, std::nullopt, 0.0f);
    at_once.add(1, 1, t0 + 5, 5.0f);
    at_once.add(1, 2, t0 + 8, 8.0f);
    EXPECT_EQ(at_once.parted(), (std::vector<uint32_t>{0, 1, 2}));

    // One camera's successive cards, its clock 3 s behind after three hours: one track.
    Lane successive;
    successive.add(0, 0, std::nullopt, 0.0f);
    successive.add(1, 1, t0 + 5, 5.0f);
    successive.add(1, 2, t0 + 10800 + 3, 10800.0f);
    successive.add(1, 2, t0 + 10900 + 3, 10900.0f);
    EXPECT_EQ(successive.parted(), std::nullopt);

    // One false match does not take a camera's card apart: a clip of card 2 placed onto a time
    // when a clip of card 1 recorded, the card's two other clips on card 1's clock. Card 2 on
    // another clock is taken apart.
    for (const bool two_against : {false, true}) {
        SCOPED_TRACE(two_against ? "card 2 on another clock" : "one false match");
        Lane lane;
        lane.add(0, 0, std::nullopt, 0.0f);
        for (int k = 0; k < 3; ++k) lane.add(1, 1, t0 + 100 * k, static_cast<float>(100 * k));
        const float other_clock = two_against ? 1000.0f : 0.0f;
        lane.add(1, 2, t0 + 400, two_against ? 1400.0f : 110.0f);
        lane.add(1, 2, t0 + 500, 500.0f + other_clock);
        lane.add(1, 2, t0 + 600, 600.0f + other_clock);
        if (two_against)
            EXPECT_EQ(lane.parted(), (std::vector<uint32_t>{0, 1, 1, 1, 2, 2, 2}));
        else
            EXPECT_EQ(lane.parted(), std::nullopt);
    }
}

TEST(lanes_taken_apart, clip_by_clip_in_one_folder) {
    // Two clocks 100 s apart, two clips on each: two tracks; a timed clip the sound left
    // unplaced keeps no clock; one without a time stays.
    Lane turns;
    turns.add(1, 0, t0 + 5, 5.0f);
    turns.add(1, 0, t0 + 127, 27.0f);
    turns.add(1, 0, t0 + 50, 50.0f);
    turns.add(1, 0, t0 + 175, 75.0f);
    turns.add(1, 0, t0 + 300, std::nullopt);
    turns.add(1, 0, std::nullopt, std::nullopt);
    turns.add(0, 1, std::nullopt, 0.0f);
    EXPECT_EQ(turns.parted(), (std::vector<uint32_t>{1, 2, 1, 2, 3, 1, 0}));

    // A lone clip against its lane is left to the clock veto: nothing is taken apart.
    Lane outlier;
    for (int k = 0; k < 4; ++k) outlier.add(0, 0, t0 + 30 * k, static_cast<float>(30 * k));
    outlier.add(0, 0, t0 + 200, 900.0f);
    EXPECT_EQ(outlier.parted(), std::nullopt);

    // The next round: the timed clip left on a track of its own (3) has been matched with the
    // parts and placed on the second clock; it joins that part, never a device of its own.
    Lane again;
    again.add(1, 0, t0 + 5, 5.0f, 1);
    again.add(1, 0, t0 + 127, 27.0f, 2);
    again.add(1, 0, t0 + 50, 50.0f, 1);
    again.add(1, 0, t0 + 175, 75.0f, 2);
    again.add(1, 0, t0 + 300, 200.0f, 3);
    again.add(0, 1, std::nullopt, 0.0f);
    EXPECT_EQ(again.parted(), (std::vector<uint32_t>{1, 2, 1, 2, 2, 0}));
}

}  // namespace
}  // namespace synccore::run
