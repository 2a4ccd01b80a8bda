// One device, one clock, one drift, through the sync job on generated shoots: cameras of one model
// whose files share a folder, a camera taken apart into parts, cameras of short clips beside
// recorders far off their clock, a camera whose clock jumped, a card moved from one camera into
// another; every synced clip within 5 ms of the truth at both ends, one drift per device, and
// warnings that say what the sound found.
#include "jobs/device_shoot.hpp"

#include <fmt/format.h>

#include <set>

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::Take;

class sync_devices : public testing::DeviceShoot {};

// A recorder, and cameras B (+300 ppm) and C of one model whose files share a folder, C's renamed
// C01xx, taking turns so that the files' stated times alone would lay B's second and third clips
// into C's lane and C's later clips into B's: each camera keeps its own lane and clock, B's clips
// one drift, C's none, and no lane is taken apart.
TEST_F(sync_devices, two_cameras_of_one_model_in_one_folder_keep_their_own_clocks) {
    shoot(7401, {{"rec/ZOOM0001.WAV", "Recorder", 0, 760},
                 {"cams/C0101.WAV", "cams", 10, 200, 0, -20},
                 {"cams/C0001.WAV", "cams", 30, 220, 300, 47},
                 {"cams/C0002.WAV", "cams", 283, 200, 300, 47},
                 {"cams/C0102.WAV", "cams", 400, 200, 0, -20},
                 {"cams/C0003.WAV", "cams", 520, 180, 300, 47},
                 {"cams/C0103.WAV", "cams", 620, 120, 0, -20}});
    ASSERT_TRUE(sync());
    expect_synced_within_5_ms();
    EXPECT_EQ(drifts("cams/C00").size(), 1u);
    EXPECT_EQ(drifts("cams/C01"), (std::set<std::string>{"-"}));
    EXPECT_TRUE(warnings("lane_split").empty()) << warnings("lane_split")[0];
}

// Camera B (+300 ppm) over two cards, its clock reset before the second, whose one clip overlaps
// others only under a minute each (the recorders' ends, two clips of camera A placed through it):
// that part is measured with the whole camera, one drift, and lines up at both ends.
TEST_F(sync_devices, a_camera_part_of_short_overlaps_takes_the_whole_camera_drift) {
    shoot(7403, {{"rec/ZOOM0001.WAV", "Recorder", 0, 400},
                 {"rec2/TASCAM_0001.WAV", "Recorder 2", 5, 390, 0, -3},
                 {"cams/Card 1/C0001.WAV", "cams", 20, 180, 300, 47},
                 {"cams/Card 1/C0002.WAV", "cams", 210, 140, 300, 47},
                 {"cams/Card 2/C0003.WAV", "cams", 360, 200, 300, -4.0 * 365 * 86400},
                 {"camA/MVI_0001.WAV", "Camera A", 430, 45, 0, 12},
                 {"camA/MVI_0002.WAV", "Camera A", 505, 45, 0, 12}});
    ASSERT_TRUE(sync());
    expect_synced_within_5_ms();
    EXPECT_EQ(drifts("cams/").size(), 1u);
    EXPECT_NE(*drifts("cams/").begin(), "-");
}

// A main recorder, two recorders 300 ppm slow that recorded more, and cameras A (+3 ppm) and D
// (+10 ppm) of clips under a minute, every overlap of theirs shorter: their clips are not carried
// onto the slow recorders' clock, and line up at both ends.
TEST_F(sync_devices, short_clips_are_not_carried_onto_the_clock_of_recorders_that_recorded_more) {
    std::vector<Take> takes{{"main/ZOOM0001.WAV", "Recorder", 0, 600},
                            {"lapel1/TASCAM_0001.WAV", "Lapel 1", 10, 350, -300, 3},
                            {"lapel2/TASCAM_0001.WAV", "Lapel 2", 250, 355, -300, -7}};
    for (int k = 0; k < 4; ++k) {
        takes.push_back({fmt::format("camA/MVI_{:04}.WAV", k + 1), "Camera A", 40.0 + 145 * k, 50, 3, 8});
        takes.push_back({fmt::format("camD/DSC_{:04}.WAV", k + 1), "Camera D", 110.0 + 140 * k, 45, 10, -25});
    }
    shoot(7404, takes);
    ASSERT_TRUE(sync());
    expect_synced_within_5_ms();
    EXPECT_EQ(drifts("main/"), (std::set<std::string>{"-"}));
}

// A lane of one camera model taken apart, and what the warnings say, naming folders of one name
// with their day: camera B's second card stating times an hour ahead (one device whose clock
// jumped, one drift); camera C numbering on from B's card in a folder of the same name, its clock
// stating its clips after B's, recording while B does (two devices).
TEST_F(sync_devices, a_lane_taken_apart_says_what_the_sound_found) {
    struct Case {
        const char* what;
        const char* project;
        std::vector<Take> second;  // the takes of Day 2/Card 1
        const char* code;          // the warning expected, the other absent
        nlohmann::json vars;
        size_t drifts;  // figures of the lane's clips
    };
    const Case cases[] = {
        {"one camera whose clock jumped",
         "8d2c1f4e-7a6b-4c3d-9e8f-0a1b2c3d4e01",
         {{"cams/Day 2/Card 1/C0003.WAV", "cams", 400, 160, 300, 3647},
          {"cams/Day 2/Card 1/C0004.WAV", "cams", 580, 75, 300, 3647}},
         "clock_jump",
         {{"list", "Day 2/Card 1"}, {"track", "cams"}},
         1},
        {"two cameras",
         "8d2c1f4e-7a6b-4c3d-9e8f-0a1b2c3d4e02",
         {{"cams/Day 2/Card 1/C0003.WAV", "cams", 100, 160, 0, 1047},
          {"cams/Day 2/Card 1/C0004.WAV", "cams", 300, 200, 0, 1047}},
         "lane_split",
         {{"list", "Day 2/Card 1"}, {"n", 2}, {"track", "cams"}},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_project(c.project);
        const size_t seen = events->events().size();
        std::vector<Take> takes{{"rec/ZOOM0001.WAV", "Recorder", 0, 660},
                                {"cams/Day 1/Card 1/C0001.WAV", "cams", 20, 180, 300, 47},
                                {"cams/Day 1/Card 1/C0002.WAV", "cams", 220, 160, 300, 47}};
        takes.insert(takes.end(), c.second.begin(), c.second.end());
        shoot(7405, takes);
        ASSERT_TRUE(sync());
        expect_synced_within_5_ms();
        const std::string other = std::string_view(c.code) == "lane_split" ? "clock_jump" : "lane_split";
        EXPECT_EQ(warnings(c.code, seen), std::vector<nlohmann::json>{c.vars});
        EXPECT_TRUE(warnings(other, seen).empty()) << warnings(other, seen)[0];
        EXPECT_EQ(drifts("cams/").size(), c.drifts);
    }
}

// Camera B's card moved into camera C, of one model and its clock set alike, C numbering on:
// the folder holds B's clips (+300 ppm) and then C's, which neither their names nor their times
// part; their drift does. B's clips are corrected, C's not, every clip lines up, and the warning
// names C's clips.
TEST_F(sync_devices, a_card_moved_into_another_camera_is_parted_by_its_drift) {
    shoot(7406, {{"rec/ZOOM0001.WAV", "Recorder", 0, 700},
                 {"cams/C0001.WAV", "cams", 20, 150, 300, 5},
                 {"cams/C0002.WAV", "cams", 180, 150, 300, 5},
                 {"cams/C0003.WAV", "cams", 350, 150, 0, 5},
                 {"cams/C0004.WAV", "cams", 510, 150, 0, 5}});
    ASSERT_TRUE(sync());
    expect_synced_within_5_ms();
    EXPECT_EQ(drifts("cams/C0001").size() + drifts("cams/C0002").size(), 2u);
    EXPECT_EQ(drifts("cams/C0001"), drifts("cams/C0002"));
    EXPECT_NE(*drifts("cams/C0001").begin(), "-");
    EXPECT_EQ(drifts("cams/C0003"), (std::set<std::string>{"-"}));
    const auto expected = nlohmann::json::parse(R"({"list":"C0003.WAV, C0004.WAV","n":2,"track":"cams"})");
    EXPECT_EQ(warnings("lane_split"), std::vector<nlohmann::json>{expected});
}

// One camera's two cards joined into one track, one clip of the second recording a stretch of
// the sound that played before too (music played twice), which the recorder heard only the first
// time (a second camera heard it played again): matched there, it records while a clip of the
// first card does. One false match does not take the camera apart: no warning, and every other
// clip lines up.
TEST_F(sync_devices, one_false_match_does_not_take_a_camera_apart) {
    shoot(7407, {{"rec/ZOOM0001.WAV", "Recorder", 0, 190},
                 {"rec/ZOOM0002.WAV", "Recorder", 190, 190},
                 {"rec/ZOOM0003.WAV", "Recorder", 610, 90},
                 {"rec/ZOOM0004.WAV", "Recorder", 700, 110},
                 {"cams/Card 1/C0001.WAV", "cams", 20, 100, 0, 47},
                 {"cams/Card 1/C0002.WAV", "cams", 140, 100, 0, 47},
                 {"cams/Card 1/C0003.WAV", "cams", 260, 100, 0, 47},
                 {"cams/Card 2/C0004.WAV", "cams", 300, 70, 0, 47},
                 {"cams/Card 2/C0005.WAV", "cams", 500, 80, 0, 47, 30.0},
                 {"cams/Card 2/C0006.WAV", "cams", 620, 100, 0, 47},
                 {"cams/Card 2/C0007.WAV", "cams", 730, 60, 0, 47},
                 {"camD/DSC_0001.WAV", "Camera D", 350, 290, 0, -25}});
    ASSERT_TRUE(sync());
    expect_synced_within_5_ms("cams/Card 2/C0005.WAV");
    EXPECT_TRUE(warnings("lane_split").empty()) << warnings("lane_split")[0];
}

// A lavalier 300 ppm slow that hears the event in one 60 s stretch, or in three of 30 s far apart,
// beside the main recorder: one stretch leaves its drift unmeasured, however clean its windows
// (it stored -213.7 and -312 ppm of such a stretch, and applied them), and it is named; three
// measure it, and it lines up where it hears.
TEST_F(sync_devices, a_drift_is_stored_only_where_stretches_far_apart_measure_it) {
    struct Case {
        const char* what;
        std::vector<std::pair<double, double>> heard;
        bool measured;
    };
    const Case cases[] = {{"one 60 s stretch", {{250.0, 60.0}}, false},
                          {"three 30 s stretches", {{60.0, 30.0}, {300.0, 30.0}, {540.0, 30.0}}, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_project(fmt::format("6b2e4d3f-0c9a-4f8e-b7d6-1c2d3e4f5a6{}", n++));
        const size_t seen = events->events().size();
        shoot(7408, {{"rec/ZOOM0001.WAV", "Recorder", 0, 640},
                     {"lav/TASCAM_0001.WAV", "Lavalier", 5, 630, -300, 3, {}, 0.02f, {}, c.heard}});
        ASSERT_TRUE(sync());
        const auto lav = clip(planted[1].id);
        EXPECT_EQ(lav.drift_ppm.has_value(), c.measured) << lav.drift_ppm.value_or(0);
        if (c.measured) {
            EXPECT_NEAR(*lav.drift_ppm, -300.0, 1.0);
            EXPECT_TRUE(warnings("drift_unmeasured", seen).empty());
        } else {
            const auto told = warnings("drift_unmeasured", seen);
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0]["list"], "TASCAM_0001.WAV [Lavalier]");
        }
    }
}

}  // namespace
}  // namespace quillet
