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
using testing::stated_name;
using testing::Take;

class sync_devices : public testing::DeviceShoot {};

// A recorder, and cameras B (+300 ppm) and C of one model whose files share a folder, taking turns
// so that the files' stated times alone would lay B's second clip into C's lane and C's later
// clips into B's, over two days: C's files renamed C01xx, or both numbering from C0001 under names
// an offload tool gave them (the date and time first). Each camera keeps its own clock, B's clips
// one drift, C's none, and the track is said to hold two devices.
TEST_F(sync_devices, two_cameras_of_one_model_in_one_folder_keep_their_own_clocks) {
    // Day 2's sound from 1000 s on, stated a day later.
    constexpr double day2_s = 86400 - 1000;
    const std::vector<Take> b{{"C0001.WAV", "cams", 50, 200, 300, 47},
                              {"C0002.WAV", "cams", 300, 180, 300, 47},
                              {"C0003.WAV", "cams", 560, 200, 300, 47},
                              {"C0004.WAV", "cams", 1100, 200, 300, day2_s + 47},
                              {"C0005.WAV", "cams", 1350, 190, 300, day2_s + 47}};
    const std::vector<Take> c{{"C0001.WAV", "cams", 100, 180, 0, -20},
                              {"C0002.WAV", "cams", 450, 200, 0, -20},
                              {"C0003.WAV", "cams", 1150, 180, 0, day2_s - 20},
                              {"C0004.WAV", "cams", 1400, 120, 0, day2_s - 20}};
    for (const bool offload_names : {false, true}) {
        SCOPED_TRACE(offload_names ? "offload names" : "C numbering on from C0101");
        start_project(offload_names ? "7401b1c2-0000-4000-8000-000000000002" : "7401b1c2-0000-4000-8000-000000000001");
        const size_t seen = events->events().size();
        std::vector<Take> takes{{"rec/ZOOM0001.WAV", "Recorder", 0, 900},
                                {"rec/ZOOM0002.WAV", "Recorder", 1000, 600, 0, day2_s}};
        std::vector<std::string> b_files;
        for (const auto* cams : {&b, &c})
            for (const auto& t : *cams) {
                Take named = t;
                const bool is_c = cams == &c;
                const std::string own = is_c && !offload_names ? "C01" + t.path.substr(3) : t.path;
                named.path = "cams/" + (offload_names ? stated_name(t, own) : own);
                if (!is_c) b_files.push_back(named.path);
                takes.push_back(named);
            }
        shoot(7401, takes);
        ASSERT_TRUE(sync());
        expect_synced_within_5_ms();
        expect_one_drift(b_files);
        EXPECT_EQ(drifts("cams/").size(), 2u);
        const auto split = warnings("lane_split", seen);
        EXPECT_EQ(split.size(), 1u);
        if (!split.empty()) {
            EXPECT_EQ(split[0]["n"], 2);
        }
    }
}

// Three cameras renamed CLIP0001... by an editor, in recording order or camera after camera:
// camera A (its clock 12 s ahead) with a clip of a sound nobody else heard (another room), placed
// by its clock, camera B +300 ppm, camera C: the sound and the clocks tell them apart as they
// would in folders of their own, and the track is said to hold three devices.
TEST_F(sync_devices, three_cameras_under_one_numbering_are_told_apart) {
    const std::vector<Take> cams{
        {"A", "Cameras", 20, 60, 0, 12},    {"A", "Cameras", 150, 60, 0, 12},    {"A", "Cameras", 260, 60, 0, 12},
        {"A", "Cameras", 350, 50, 0, 12},   {"A", "Cameras", 440, 60, 0, 12},    {"A", "Cameras", 600, 60, 0, 12},
        {"B", "Cameras", 40, 160, 300, 47}, {"B", "Cameras", 430, 160, 300, 47}, {"B", "Cameras", 620, 130, 300, 47},
        {"C", "Cameras", 100, 150, 0, -20}, {"C", "Cameras", 270, 55, 0, -20},   {"C", "Cameras", 480, 160, 0, -20}};
    for (const bool by_time : {true, false}) {
        SCOPED_TRACE(by_time ? "numbered in recording order" : "numbered camera after camera");
        start_project(by_time ? "7408b1c2-0000-4000-8000-000000000001" : "7408b1c2-0000-4000-8000-000000000002");
        const size_t seen = events->events().size();
        std::vector<Take> order = cams;
        if (by_time)
            std::stable_sort(order.begin(), order.end(), [](const Take& x, const Take& y) {
                return x.from_s + *x.clock_s < y.from_s + *y.clock_s;
            });
        std::vector<Take> takes{{"rec/ZOOM0001.WAV", "Recorder", 0, 760}};
        std::vector<std::string> b_files;
        for (size_t k = 0; k < order.size(); ++k) {
            Take t = order[k];
            if (t.path == "B") b_files.push_back(fmt::format("cams/CLIP{:04}.WAV", k + 1));
            if (t.path == "A" && t.from_s == 350) {
                t.heard_s = 900.0;
                t.status = "by_clock";
            }
            t.path = fmt::format("cams/CLIP{:04}.WAV", k + 1);
            takes.push_back(t);
        }
        shoot(7408, takes);
        ASSERT_TRUE(sync());
        expect_synced_within_5_ms();
        expect_one_drift(b_files);
        const auto split = warnings("lane_split", seen);
        EXPECT_EQ(split.size(), 1u);
        if (!split.empty()) {
            EXPECT_EQ(split[0]["n"], 3);
        }
        EXPECT_TRUE(warnings("clock_jump", seen).empty()) << warnings("clock_jump", seen)[0];
    }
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
// with their day: camera B's second card stating times an hour ahead, or eight years behind (one
// device whose clock jumped, one drift); camera C numbering on from B's card in a folder of the
// same name, its clock stating its clips after B's, recording while B does (two devices, each
// named); B's second card numbered far on (one device, nothing to say).
TEST_F(sync_devices, a_lane_taken_apart_says_what_the_sound_found) {
    struct Case {
        const char* what;
        const char* project;
        std::vector<Take> second;  // the takes of Day 2/Card 1
        const char* code;          // the warning expected, the other absent; none: neither
        nlohmann::json vars;
        std::optional<size_t> drifts;  // figures of the lane's clips, where one device's numbering says
    };
    const Case cases[] = {
        {"one camera whose clock jumped",
         "8d2c1f4e-7a6b-4c3d-9e8f-0a1b2c3d4e01",
         {{"cams/Day 2/Card 1/C0003.WAV", "cams", 400, 160, 300, 3647},
          {"cams/Day 2/Card 1/C0004.WAV", "cams", 580, 75, 300, 3647}},
         "clock_jump",
         {{"list", "Day 2/Card 1"}, {"track", "cams"}},
         1},
        {"one camera whose clock was reset",
         "8d2c1f4e-7a6b-4c3d-9e8f-0a1b2c3d4e03",
         {{"cams/Day 2/Card 1/C0003.WAV", "cams", 400, 160, 300, 47 - 8 * 365 * 86400.0},
          {"cams/Day 2/Card 1/C0004.WAV", "cams", 580, 75, 300, 47 - 8 * 365 * 86400.0}},
         "clock_jump",
         {{"list", "Day 2/Card 1"}, {"track", "cams"}},
         1},
        {"two cameras",
         "8d2c1f4e-7a6b-4c3d-9e8f-0a1b2c3d4e02",
         {{"cams/Day 2/Card 1/C0003.WAV", "cams", 100, 160, 0, 1047},
          {"cams/Day 2/Card 1/C0004.WAV", "cams", 300, 200, 0, 1047}},
         "lane_split",
         {{"list", "Day 1/Card 1; Day 2/Card 1"}, {"n", 2}, {"track", "cams"}},
         2},
        // Files deleted between the cards, more than one device's numbering skips (another
        // camera of the model numbering on its own): no series joins them, but the sound finds
        // one clock, so nothing is said.
        {"one camera whose numbering jumps",
         "8d2c1f4e-7a6b-4c3d-9e8f-0a1b2c3d4e04",
         {{"cams/Day 2/Card 1/C0053.WAV", "cams", 400, 160, 300, 47},
          {"cams/Day 2/Card 1/C0054.WAV", "cams", 580, 75, 300, 47}},
         nullptr,
         {},
         std::nullopt},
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
        for (const std::string code : {"lane_split", "clock_jump"}) {
            if (c.code && code == c.code) {
                EXPECT_EQ(warnings(code, seen), std::vector<nlohmann::json>{c.vars});
            } else {
                EXPECT_TRUE(warnings(code, seen).empty()) << warnings(code, seen)[0];
            }
        }
        if (c.drifts) {
            EXPECT_EQ(drifts("cams/").size(), *c.drifts);
        }
    }
}

// Camera B's card moved into camera C, of one model and its clock set alike, C numbering on:
// the folder holds B's clips (+300 ppm) and then C's, which neither their names nor their times
// part; their drift does. B's clips are corrected, C's not, every clip lines up, and the warning
// names each camera's clips.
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
    const auto expected =
        nlohmann::json::parse(R"({"list":"C0001.WAV, C0002.WAV; C0003.WAV, C0004.WAV","n":2,"track":"cams"})");
    EXPECT_EQ(warnings("lane_split"), std::vector<nlohmann::json>{expected});
}

// One camera (+300 ppm) over numbered cards joined into one track, one of its clips recording a
// stretch of the sound that played before too (music played twice), which the recorder heard only
// the first time: matched there, it records while a clip of the first card does. That false clip,
// on a card of its own or with one more clip, never takes the camera apart: no warning, one drift,
// and every other clip lines up. (A card of three and the camera's own folder: lanes_test.)
TEST_F(sync_devices, one_false_clip_never_parts_a_camera) {
    struct Case {
        const char* what;
        const char* project;
        std::vector<const char*> cards;  // the card of each of the camera's clips, in order
    };
    const Case cases[] = {
        {"a card of one",
         "7407b1c2-0000-4000-8000-000000000001",
         {"Card 1", "Card 1", "Card 1", "Card 1", "Card 2", "Card 3", "Card 3"}},
        {"a card of two",
         "7407b1c2-0000-4000-8000-000000000002",
         {"Card 1", "Card 1", "Card 1", "Card 2", "Card 2", "Card 3", "Card 3"}},
    };
    const double from[] = {20, 140, 250, 370, 480, 600, 720}, seconds[] = {90, 90, 90, 80, 80, 100, 70};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_project(c.project);
        const size_t seen = events->events().size();
        std::vector<Take> takes{{"rec/ZOOM0001.WAV", "Recorder", 0, 190},
                                {"rec/ZOOM0002.WAV", "Recorder", 190, 190},
                                {"rec/ZOOM0003.WAV", "Recorder", 400, 200},
                                {"rec/ZOOM0004.WAV", "Recorder", 610, 200},
                                {"camD/DSC_0001.WAV", "Camera D", 350, 290, 0, -25}};
        std::vector<std::string> camera;
        for (size_t k = 0; k < 7; ++k) {
            Take t{fmt::format("cams/{}/C{:04}.WAV", c.cards[k], k + 1), "cams", from[k], seconds[k], 300, 47};
            if (k == 4) {
                t.heard_s = 30.0;  // the false clip: its place is not judged here
                t.status = "";
            } else {
                camera.push_back(t.path);
            }
            takes.push_back(t);
        }
        shoot(7407, takes);
        ASSERT_TRUE(sync());
        expect_synced_within_5_ms();
        expect_one_drift(camera);
        EXPECT_TRUE(warnings("lane_split", seen).empty()) << warnings("lane_split", seen)[0];
    }
}

// One camera's cards numbered again each day (Day 1/Card 1 and Day 2/Card 1 both from C0001),
// +300 ppm, in one track or the second day's added later as a track of its own: one device, one
// drift, as a counter that runs on gives, and no warning; nor for the recorder's two inputs.
TEST_F(sync_devices, cards_numbered_again_each_day_keep_one_drift) {
    for (const bool one_track : {true, false}) {
        SCOPED_TRACE(one_track ? "one track" : "a track a day");
        start_project(one_track ? "7409b1c2-0000-4000-8000-000000000001" : "7409b1c2-0000-4000-8000-000000000002");
        const size_t seen = events->events().size();
        const std::string day2 = one_track ? "cams" : "Day 2/cams";
        shoot(7409, {{"rec/ZOOM0001_Tr1.WAV", "Recorder", 0, 700},
                     {"rec/ZOOM0001_Tr2.WAV", "Recorder", 0, 700},
                     {"cams/Day 1/Card 1/C0001.WAV", "cams", 20, 140, 300, 47},
                     {"cams/Day 1/Card 1/C0002.WAV", "cams", 180, 140, 300, 47},
                     {"cams/Day 2/Card 1/C0001.WAV", day2, 380, 150, 300, 47},
                     {"cams/Day 2/Card 1/C0002.WAV", day2, 550, 130, 300, 47}});
        ASSERT_TRUE(sync());
        expect_synced_within_5_ms();
        EXPECT_EQ(drifts("cams/").size(), 1u);
        EXPECT_TRUE(warnings("lane_split", seen).empty()) << warnings("lane_split", seen)[0];
        EXPECT_TRUE(warnings("clock_jump", seen).empty()) << warnings("clock_jump", seen)[0];
    }
}

// Camera C's card (its clock on the recorder's) holding one clip of camera B (+300 ppm), numbered
// on from C's, its clock set alike: one clip never parts a card, so B's clip keeps C's clock and
// is not corrected; the page is told so, naming it.
TEST_F(sync_devices, a_drifting_clip_synced_without_its_drift_is_named) {
    shoot(7410, {{"rec/ZOOM0001.WAV", "Recorder", 0, 700},
                 {"cams/C0001.WAV", "cams", 20, 120, 0, -20},
                 {"cams/C0002.WAV", "cams", 160, 120, 0, -20},
                 {"cams/C0003.WAV", "cams", 300, 120, 0, -20},
                 {"cams/C0004.WAV", "cams", 460, 160, 300, -20}});
    ASSERT_TRUE(sync());
    EXPECT_EQ(drifts("cams/C000"), (std::set<std::string>{"-"}));
    const auto unmeasured = warnings("drift_unmeasured");
    ASSERT_EQ(unmeasured.size(), 1u);
    EXPECT_EQ(unmeasured[0]["list"], "C0004.WAV [cams]");
}

// A lavalier 300 ppm slow that hears the event in one 60 s stretch, or in three of 30 s far apart,
// beside the main recorder: one stretch leaves its drift unmeasured, however clean its windows
// (it stored -213.7 and -312 ppm of such a stretch, and applied them), and it is named; three
// measure it, and it lines up where it hears. Over 20 minutes the drift spreads the stretches'
// peaks a third of a second apart, and the clips' match as a whole is too weak to take (both
// clips failed): the stretches, each lined up alone, place it.
TEST_F(sync_devices, a_drift_is_stored_only_where_stretches_far_apart_measure_it) {
    struct Case {
        const char* what;
        double seconds;  // the recorder's
        std::vector<std::pair<double, double>> heard;
        bool measured;
    };
    const Case cases[] = {
        {"one 60 s stretch", 640.0, {{250.0, 60.0}}, false},
        {"three 30 s stretches", 640.0, {{60.0, 30.0}, {300.0, 30.0}, {540.0, 30.0}}, true},
        {"three 30 s stretches over 20 minutes", 1200.0, {{120.0, 30.0}, {600.0, 30.0}, {1020.0, 30.0}}, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_project(fmt::format("6b2e4d3f-0c9a-4f8e-b7d6-1c2d3e4f5a6{}", n++));
        const size_t seen = events->events().size();
        shoot(7408, {{"rec/ZOOM0001.WAV", "Recorder", 0, c.seconds},
                     {"lav/TASCAM_0001.WAV", "Lavalier", 5, c.seconds - 10, -300, 3, {}, 0.02f, {}, c.heard}});
        ASSERT_TRUE(sync());
        const auto lav = clip(planted[1].id);
        EXPECT_EQ(lav.drift_ppm.has_value(), c.measured) << lav.drift_ppm.value_or(0);
        if (c.measured) {
            EXPECT_NEAR(*lav.drift_ppm, -300.0, 1.0);
            EXPECT_TRUE(warnings("drift_unmeasured", seen).empty());
            expect_synced_within_5_ms();
        } else {
            const auto told = warnings("drift_unmeasured", seen);
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0]["list"], "TASCAM_0001.WAV [Lavalier]");
        }
    }
}

}  // namespace
}  // namespace quillet
