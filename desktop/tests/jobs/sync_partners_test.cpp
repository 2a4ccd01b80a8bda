// One wrong clip never moves a right one, through the sync job on generated shoots: a recorder that
// lost sound (a dropout, a pause) or a clip of another time's sound among a clip's partners; each
// clip lies where most of its own matches put it, within 5 ms of its sound at both ends.
#include "jobs/device_shoot.hpp"

#include <fmt/format.h>

namespace quillet {
namespace {

using testing::Take;

class sync_partners : public testing::DeviceShoot {
  protected:
    // The takes of a 600 s event: a main recorder and a third one, noisier, a recorder B that
    // lost `gap_s` at 400 s and hears it close by, and cameras of short clips that match B best,
    // on both sides of the gap (one clip only after it).
    static std::vector<Take> event_with_a_gap(double ppm, double gap_s) {
        return {{"rec/ZOOM0001.WAV", "Recorder", 0, 600, 0, 0, {}, 0.06f},
                {"recB/TASCAM_0001.WAV", "Recorder B", 5, 590, ppm, 3, {}, 0.02f, {{400.0, gap_s}}},
                {"rec3/ZOOM0001.WAV", "Recorder 3", 2, 596, 0, -2, {}, 0.06f},
                {"camA/MVI_0001.WAV", "Camera A", 60, 50, 0, 12},
                {"camA/MVI_0002.WAV", "Camera A", 180, 50, 0, 12},
                {"camA/MVI_0003.WAV", "Camera A", 250, 40, 0, 12},
                {"camA/MVI_0004.WAV", "Camera A", 300, 50, 0, 12},
                {"camA/MVI_0005.WAV", "Camera A", 430, 50, 0, 12}};
    }
};

// A recorder whose card lost half a second or 50 ms, or that was paused 5 s, is the best match of
// the camera clips: each camera clip lies where its own sound puts it, the clip after the gap too
// (it was placed through the recorder's first piece, by the gap off, shown as synced; after a pause
// its clock took it apart, by_clock), and the recorder by its longest piece, named with where its
// sound jumps and by how much.
TEST_F(sync_partners, a_clip_matched_best_to_a_broken_take_lies_where_its_own_sound_is) {
    struct Case {
        const char* what;
        double ppm, gap_s;
        bool drift;
    };
    const Case cases[] = {{"a 0.5 s dropout, the recorder 300 ppm slow", -300, 0.5, true},
                          {"a 50 ms dropout, without drift correction", 0, 0.05, false},
                          {"a 5 s pause", 0, 5.0, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_project(fmt::format("5a1d3c2e-9b8f-4e7d-a6c5-0b1c2d3e4f1{}", n++));
        const size_t seen = events->events().size();
        shoot(7901, event_with_a_gap(c.ppm, c.gap_s));
        ASSERT_TRUE(sync(c.drift));
        expect_synced_within_5_ms();
        const auto told = warnings("take_broken", seen);
        ASSERT_EQ(told.size(), 1u);
        const std::string list = told[0]["list"], where = "TASCAM_0001.WAV [Recorder B] 6:3";
        ASSERT_TRUE(list.starts_with(where)) << list;
        EXPECT_NEAR(std::stod(list.substr(list.find('+'))), c.gap_s, 0.01) << list;
        EXPECT_TRUE(warnings("partners_disagree", seen).empty());
    }
}

// A clip of camera B whose sound is another time's (a minute played again at 500 s) matches a
// camera and the recorders that heard that minute the first time, and camera D, which heard the
// playback: camera D, placed through it, lies where its own sound and its other partners put it
// (it was 470 s early), and every other clip where its sound is.
TEST_F(sync_partners, a_false_match_moves_no_clip_that_its_other_matches_place) {
    shoot(7902, {{"rec/ZOOM0001.WAV", "Recorder", 0, 700, 0, 0, {}, 0.04f},
                 {"rec3/ZOOM0001.WAV", "Recorder 3", 3, 690, 0, -2, {}, 0.04f},
                 {"camA/MVI_0001.WAV", "Camera A", 100, 90, 0, 12},
                 {"camA/MVI_0002.WAV", "Camera A", 200, 60, 0, 12},
                 {"camB/B0001.WAV", "Camera B", 500, 60, 0, -30, 30.0},
                 {"camD/DSC_0001.WAV", "Camera D", 470, 130, 0, 8, {}, 0.02f, {}, {}, {{500.0, 30.0, 60.0}}}});
    ASSERT_TRUE(sync(false));
    expect_synced_within_5_ms("camB/B0001.WAV");
}

}  // namespace
}  // namespace quillet
