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
    hour.add(1, 1, t0 + 30, 30.0f);
    hour.add(1, 2, t0 + 3600 + 33, 33.0f);
    EXPECT_EQ(hour.parted(), (std::vector<uint32_t>{0, 1, 2, 1, 2, 1, 2}));

    // Two cards on one clock that record at once are two cameras all the same.
    Lane at_once;
    at_once.add(0, 0, std::nullopt, 0.0f);
    at_once.add(1, 1, t0 + 5, 5.0f);
    at_once.add(1, 2, t0 + 8, 8.0f);
    at_once.add(1, 1, t0 + 50, 50.0f);
    at_once.add(1, 2, t0 + 55, 55.0f);
    EXPECT_EQ(at_once.parted(), (std::vector<uint32_t>{0, 1, 2, 1, 2}));

    // One camera's successive cards, its clock 3 s behind after three hours: one track.
    Lane successive;
    successive.add(0, 0, std::nullopt, 0.0f);
    successive.add(1, 1, t0 + 5, 5.0f);
    successive.add(1, 2, t0 + 10800 + 3, 10800.0f);
    successive.add(1, 2, t0 + 10900 + 3, 10900.0f);
    EXPECT_EQ(successive.parted(), std::nullopt);

    // A card of one clip is never a device of its own, whatever its clock: one clip's evidence is
    // no more than a false match's.
    Lane one_clip;
    one_clip.add(0, 0, std::nullopt, 0.0f);
    one_clip.add(1, 1, t0 + 5, 5.0f);
    one_clip.add(1, 1, t0 + 40, 40.0f);
    one_clip.add(1, 2, t0 + 3600 + 80, 80.0f);
    EXPECT_EQ(one_clip.parted(), std::nullopt);
}

// One false clip never parts a camera: one of its clips placed onto an earlier time, when a clip
// of card 1 recorded (a sound heard twice), on a card of its own or with one or two clips on the
// camera's clock, met after card 1 or before it, or in the camera's own folder. Card 2 of three
// clips on another clock is taken apart.
TEST(lanes_taken_apart, one_false_clip_never_parts_a_camera) {
    struct Case {
        const char* what;
        uint32_t false_card;
        size_t with;  // the false clip's card mates on the camera's clock
    };
    const Case cases[] = {
        {"card of one", 2, 0}, {"card of two", 2, 1}, {"card of three", 2, 2}, {"card of one, met first", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Lane lane;
        lane.add(0, 9, std::nullopt, 0.0f);
        for (size_t k = 0; k < c.with; ++k) lane.add(1, c.false_card, t0 + 400 + 60 * k, 400.0f + 60 * k);
        lane.add(1, c.false_card, t0 + 600, 110.0f);
        for (int k = 0; k < 3; ++k) lane.add(1, 1, t0 + 100 * k, static_cast<float>(100 * k));
        lane.add(1, 3, t0 + 700, 700.0f);
        lane.add(1, 3, t0 + 760, 760.0f);
        EXPECT_EQ(lane.parted(), std::nullopt);
    }
    // In the camera's own folder, the false clip met first.
    Lane own_folder;
    own_folder.add(0, 9, std::nullopt, 0.0f);
    own_folder.add(1, 1, t0 + 600, 110.0f);
    for (int k = 0; k < 4; ++k) own_folder.add(1, 1, t0 + 100 * k, static_cast<float>(100 * k));
    EXPECT_EQ(own_folder.parted(), std::nullopt);

    Lane other_clock;
    other_clock.add(0, 9, std::nullopt, 0.0f);
    for (int k = 0; k < 3; ++k) other_clock.add(1, 1, t0 + 100 * k, static_cast<float>(100 * k));
    for (int k = 0; k < 3; ++k) other_clock.add(1, 2, t0 + 400 + 100 * k, 1400.0f + 100 * k);
    EXPECT_EQ(other_clock.parted(), (std::vector<uint32_t>{0, 1, 1, 1, 2, 2, 2}));
}

TEST(lanes_taken_apart, clip_by_clip_in_one_folder) {
    // Two clocks 100 s apart, two clips on each: two tracks; a timed clip the sound left
    // unplaced after both keeps no clock; one without a time stays.
    Lane turns;
    turns.add(1, 0, t0 + 5, 5.0f);
    turns.add(1, 0, t0 + 127, 27.0f);
    turns.add(1, 0, t0 + 50, 50.0f);
    turns.add(1, 0, t0 + 175, 75.0f);
    turns.add(1, 0, t0 + 300, std::nullopt);
    turns.add(1, 0, std::nullopt, std::nullopt);
    turns.add(0, 1, std::nullopt, 0.0f);
    EXPECT_EQ(turns.parted(), (std::vector<uint32_t>{1, 2, 1, 2, 3, 1, 0}));

    // A timed clip the sound left unplaced between two clips of one part, as the lane numbers
    // them (a camera's files renamed into one numbering), keeps that part's clock.
    Lane between;
    between.add(1, 0, t0 + 5, 5.0f);
    between.add(1, 0, t0 + 127, 27.0f);
    between.add(1, 0, t0 + 50, 50.0f);
    between.add(1, 0, t0 + 100, std::nullopt);
    between.add(1, 0, t0 + 140, 140.0f);
    between.add(1, 0, t0 + 175, 75.0f);
    between.add(0, 1, std::nullopt, 0.0f);
    EXPECT_EQ(between.parted(), (std::vector<uint32_t>{1, 2, 1, 1, 1, 2, 0}));

    // Two cameras on one clock in one folder: their clips that record at once part them.
    Lane at_once;
    at_once.add(1, 0, t0 + 5, 5.0f);
    at_once.add(1, 0, t0 + 8, 8.0f);
    at_once.add(1, 0, t0 + 50, 50.0f);
    at_once.add(1, 0, t0 + 55, 55.0f);
    at_once.add(0, 1, std::nullopt, 0.0f);
    EXPECT_EQ(at_once.parted(), (std::vector<uint32_t>{1, 2, 1, 2, 0}));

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
