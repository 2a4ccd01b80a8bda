// The sync job's pure parts: virtual tracks, the progress
// throttle and the report's text.
#include "db_test_util.hpp"

#include "jobs/drift_writer.hpp"
#include "quillet/digit_text.hpp"
#include "quillet/jobs/sync.hpp"
#include "quillet/jobs/sync_report.hpp"
#include "quillet/jobs/virtual_tracks.hpp"

#include "media/extract.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

namespace quillet {
namespace {

TEST(sync_text_helpers, digits_and_ppm) {
    EXPECT_EQ(jobs::strip_digits("ZOOM0001_Tr1"), "ZOOM_Tr");
    EXPECT_EQ(jobs::strip_digits("C\xc3\xa9"
                                 "42x"),
              "C\xc3\xa9x");
    EXPECT_EQ(jobs::first_digit_run("ZOOM0001_Tr12"), "0001");
    EXPECT_EQ(jobs::first_digit_run("clip"), "");
    EXPECT_EQ(jobs::signed_whole_ppm(12.4f), "+12");
    EXPECT_EQ(jobs::signed_whole_ppm(-299.5f), "-300");
    EXPECT_EQ(jobs::signed_whole_ppm(0.2f), "+0");
}

// A name's counter is the run of digits that steps by one from file to file under one pattern,
// never a date or a time; each date or time stands in the pattern as one mark.
TEST(sync_text_helpers, name_counters_step_by_one_and_leave_dates_out) {
    struct Case {
        std::vector<std::string_view> names;
        std::vector<std::string> counted;  // "pattern counter", "-" for none; '*' marks a date or time
    };
    const Case cases[] = {
        {{"C0012.MP4", "T2_014.WAV", "000000000000000000012.wav"},
         {"C#### 12", "T2_### 14", "##################### 12"}},
        // Over 18 digits, and names of a date and time alone.
        {{"1234567890123456789.wav", "VID_20250614_125925.mp4", "PXL_20250614_125925123.mp4"}, {"-", "-", "-"}},
        // An offload tool's names, the date and time first, with or without separators.
        {{"20250614_125925_C0001.MP4", "20250614_130410_C0002.MP4", "2025-06-14_12-59-25_C0007.MP4",
          "DJI_20250614125925_0001_D.MP4"},
         {"*_*_C#### 1", "*_*_C#### 2", "*-*-*_*-*-*_C#### 7", "DJI_*_####_D 1"}},
        // The run that steps, not the longest: a reel and a date that stay, a camera's serial.
        {{"A001C003_250614_R1AB.mov", "A001C004_250614_R1AB.mov", "CAM12345_001.MOV", "CAM12345_002.MOV"},
         {"A001C###_250614_R1AB 3", "A001C###_250614_R1AB 4", "CAM12345_### 1", "CAM12345_### 2"}},
        // Both runs step (takes, and inputs of a take): the longer one is the counter.
        {{"ZOOM0001_Tr1.WAV", "ZOOM0001_Tr2.WAV", "ZOOM0002_Tr1.WAV", "GX010045.MP4", "GX010046.MP4"},
         {"ZOOM####_Tr1 1", "ZOOM####_Tr2 1", "ZOOM####_Tr1 2", "GX###### 10045", "GX###### 10046"}},
        // An invalid date is a counter like any other run; "01_02_03" may be a scene, shot and take.
        {{"20251399_C.MP4", "S01_02_03.MOV"}, {"########_C 20251399", "S01_02_## 3"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> counted;
        for (const auto& n : jobs::name_counters(c.names)) {
            std::string pattern = n ? n->pattern : "";
            std::replace(pattern.begin(), pattern.end(), '\x01', '*');
            counted.push_back(n ? fmt::format("{} {}", pattern, n->counter) : "-");
        }
        EXPECT_EQ(counted, c.counted);
    }
    EXPECT_EQ(jobs::name_counter("20250614_125925_C0001.MP4")->pattern, "\x01_\x01_C####");
}

namespace fs = std::filesystem;

ClipRow clip_row(std::string id, std::string track, std::string name, std::optional<std::string> at,
                 double duration_s = 60.0) {
    ClipRow c;
    c.id = std::move(id);
    c.track_id = std::move(track);
    c.display_name = fs::path(name).filename().string();
    c.file_path = "/media/" + name;
    c.recorded_at = std::move(at);
    c.duration_s = duration_s;
    return c;
}

TrackRow track_row(std::string id, std::string name) {
    TrackRow t;
    t.id = std::move(id);
    t.name = std::move(name);
    return t;
}

TEST(sync_virtual_tracks, takes_lanes_and_guesses) {
    const std::vector<TrackRow> tracks = {track_row("cam", "Camera"), track_row("rec", "Recorder")};
    const std::vector<ClipRow> clips = {
        clip_row("v", "cam", "MVI_0001.MOV", "2024-03-01T10:00:00"),
        // One after the other: one recorder.
        clip_row("a1", "rec", "A0001.WAV", "2024-03-01T10:00:00"),
        clip_row("a2", "rec", "A0002.WAV", "2024-03-01T10:00:59"),  // starts within 2 s of a1's end
        // The same take on two inputs at the same moment: two lanes.
        clip_row("t1", "rec", "ZOOM0001_Tr1.WAV", "2024-03-01T10:00:00"),
        clip_row("t2", "rec", "ZOOM0001_Tr2.WAV", "2024-03-01T10:00:00"),
        // A guess from the file time goes to lane 0 however it overlaps.
        clip_row("g", "rec", "A0003.WAV", "~2024-03-01T10:00:30"),
        // An unknown track counts as the first one.
        clip_row("u", "gone", "MVI_0002.MOV", std::nullopt),
    };
    const auto vt = jobs::virtual_tracks(clips, tracks);
    EXPECT_EQ(vt.clip_track, (std::vector<uint32_t>{0, 1, 1, 2, 3, 1, 0}));
    EXPECT_EQ(vt.project_track, (std::vector<size_t>{0, 1, 1, 1}));
}

TEST(sync_virtual_tracks, lane_with_the_same_digits_preferred) {
    const std::vector<TrackRow> tracks = {track_row("rec", "Recorder")};
    // Two inputs recorded take after take: each later take goes back to the lane whose last
    // clip had the same first digits, even when another lane is free as well.
    const std::vector<ClipRow> clips = {
        clip_row("a", "rec", "T1_001.WAV", "2024-03-01T10:00:00", 10),
        clip_row("b", "rec", "T2_001.WAV", "2024-03-01T10:00:00", 10),
        clip_row("c", "rec", "T2_002.WAV", "2024-03-01T10:01:00", 10),
        clip_row("d", "rec", "T1_002.WAV", "2024-03-01T10:01:00", 10),
    };
    const auto vt = jobs::virtual_tracks(clips, tracks);
    // All four share the stem "T_". a opens lane 0 and b lane 1; c's first digits "2" are lane
    // 1's, d's "1" lane 0's.
    EXPECT_EQ(vt.clip_track, (std::vector<uint32_t>{0, 1, 1, 0}));
}

// Files one device numbered one after the other keep one lane before their stated times do: two
// cameras of one model in one folder (camera C's files renamed C01xx) taking turns in time, stated
// or not, and with them a third device's one file; a camera's run over two card folders; files
// named by their time fall back on lanes by time; a numbering several devices share is one lane.
TEST(sync_virtual_tracks, file_name_series_keep_their_lanes) {
    const std::vector<TrackRow> tracks = {track_row("cams", "cams")};
    auto at = [](int minute) { return fmt::format("2024-03-01T10:{:02}:00", minute); };
    struct Case {
        const char* what;
        std::vector<ClipRow> clips;
        std::vector<uint32_t> lanes;
    };
    const Case cases[] = {
        {"two cameras taking turns",
         {clip_row("b1", "cams", "C0001.MP4", at(0), 240), clip_row("c1", "cams", "C0101.MP4", at(1), 120),
          clip_row("b2", "cams", "C0002.MP4", at(5), 240), clip_row("c2", "cams", "C0102.MP4", at(4), 240),
          clip_row("b3", "cams", "C0003.MP4", at(9), 60), clip_row("c3", "cams", "C0103.MP4", at(9), 60),
          clip_row("x", "cams", "C9000.MP4", at(20), 60)},
         {0, 1, 0, 1, 0, 1, 2}},
        {"the second camera without stated times",
         {clip_row("b1", "cams", "C0001.MP4", at(0), 240), clip_row("c1", "cams", "C0101.MP4", std::nullopt, 120),
          clip_row("b2", "cams", "C0002.MP4", at(5), 240), clip_row("c2", "cams", "C0102.MP4", std::nullopt, 240),
          clip_row("c3", "cams", "C0104.MP4", "~2024-03-01T10:09:00", 60)},
         {0, 1, 0, 1, 1}},
        {"one camera over two cards, a deleted file between",
         {clip_row("a", "cams", "Card 1/C0001.MP4", at(0), 60), clip_row("b", "cams", "Card 1/C0002.MP4", at(2), 60),
          clip_row("c", "cams", "Card 2/C0004.MP4", at(4), 60)},
         {0, 0, 0}},
        {"files named by their time",
         {clip_row("p1", "cams", "VID_20240301_100000.mp4", at(0), 60),
          clip_row("p2", "cams", "VID_20240301_100200.mp4", at(2), 60),
          clip_row("p3", "cams", "VID_20240301_100230.mp4", "2024-03-01T10:02:30", 60)},
         {0, 0, 1}},
        // Two cameras numbering alike under names with their date and time first: the names
        // cannot tell them apart, so the files of that pattern share one lane for the sound to
        // part, a third camera's too; a phone's files keep theirs.
        {"two cameras numbering alike, offload names",
         {clip_row("b1", "cams", "20240301_100000_C0001.MP4", at(0), 240),
          clip_row("c1", "cams", "20240301_100100_C0001.MP4", at(1), 120),
          clip_row("b2", "cams", "20240301_100500_C0002.MP4", at(5), 240),
          clip_row("c2", "cams", "20240301_100400_C0002.MP4", at(4), 240),
          clip_row("x1", "cams", "20240301_102000_C0101.MP4", at(20), 60),
          clip_row("p1", "cams", "20240301_102000_P0001.MP4", at(20), 60),
          clip_row("p2", "cams", "20240301_102100_P0002.MP4", at(21), 60)},
         {0, 0, 0, 0, 0, 1, 1}},
        // One numbering over three cameras, in recording order: one lane for the sound to part.
        {"one numbering over several cameras",
         {clip_row("a1", "cams", "CLIP0001.MP4", at(0), 120), clip_row("b1", "cams", "CLIP0002.MP4", at(1), 240),
          clip_row("a2", "cams", "CLIP0003.MP4", at(3), 120), clip_row("c1", "cams", "CLIP0004.MP4", at(4), 60),
          clip_row("a3", "cams", "CLIP0005.MP4", at(6), 120)},
         {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(jobs::virtual_tracks(c.clips, tracks).clip_track, c.lanes);
    }
}

TEST(sync_compare_progress, throttled_to_120_ms_plus_the_last) {
    using namespace std::chrono;
    const auto t0 = steady_clock::time_point{} + hours(1);
    auto now = t0;
    std::vector<std::pair<double, nlohmann::json>> reports;
    jobs::CompareProgress p;
    p.report = [&](double pct, nlohmann::json vars) { reports.emplace_back(pct, std::move(vars)); };
    p.now = [&] { return now; };
    p.last = t0;
    const std::vector<std::pair<int, uint64_t>> calls = {{50, 1}, {120, 2}, {121, 3}, {241, 4}, {242, 5}, {243, 10}};
    for (const auto& [ms, done] : calls) {
        now = t0 + milliseconds(ms);
        jobs::compare_progress(p, done, 10);
    }
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_DOUBLE_EQ(reports[0].first, 0.3);
    EXPECT_EQ(reports[0].second, (nlohmann::json{{"done", 3}, {"total", 10}}));
    EXPECT_DOUBLE_EQ(reports[1].first, 0.5);
    EXPECT_DOUBLE_EQ(reports[2].first, 1.0);  // the last call always reports
    // No pairs at all: 0 of 0 reports once, at 0.
    reports.clear();
    jobs::compare_progress(p, 0, 0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_DOUBLE_EQ(reports[0].first, 0.0);
}

TEST(sync_report, debug_float_form) {
    const std::vector<std::pair<float, const char*>> cases = {
        {3.0f, "3.0"},
        {12.5f, "12.5"},
        {0.1f, "0.1"},
        {-2.25f, "-2.25"},
        {0.0f, "0.0"},
        {1e-5f, "1e-5"},
        {1.5e-5f, "1.5e-5"},
        {0.0001f, "0.0001"},
        {1e16f, "1e16"},
        {1.25e17f, "1.25e17"},
        {123456.0f, "123456.0"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {std::numeric_limits<float>::infinity(), "inf"},
    };
    for (const auto& [x, want] : cases) EXPECT_EQ(jobs::debug_float(x), want) << want;
}

TEST(sync_report, exact_lines) {
    const std::vector<TrackRow> tracks = {track_row("t1", "Cam"), track_row("t2", "Zoom")};
    // 50 two-byte characters: 56 characters with " [Cam]" but 106 bytes.
    std::string accents;
    for (int i = 0; i < 50; ++i) accents += "\xc3\xa9";
    const std::string long_name(64, 'L');  // 70 characters with " [Cam]"
    const std::vector<ClipRow> clips = {
        clip_row("c1", "t1", "A001.MOV", std::nullopt), clip_row("c2", "t2", "ZOOM0001.WAV", std::nullopt),
        clip_row("c3", "t1", accents, std::nullopt), clip_row("c4", "t1", long_name, std::nullopt),
        clip_row("c5", "nowhere", "B.MOV", std::nullopt)};
    synccore::SyncResult r;
    r.groups = 1;
    r.clips = {
        {0, "c1", 1e-5f, 7.25f, synccore::ClipStatus::Synced},
        {0, "c2", 3.0f, std::numeric_limits<float>::quiet_NaN(), synccore::ClipStatus::Synced},
        {std::nullopt, "c3", std::nullopt, std::nullopt, synccore::ClipStatus::Failed},
        {std::nullopt, "c4", std::nullopt, std::nullopt, synccore::ClipStatus::TooShort},
        {std::nullopt, "c5", std::nullopt, std::nullopt, synccore::ClipStatus::NoAudio},
    };
    auto spaces = [](size_t n) { return std::string(n, ' '); };
    const std::string clips_part =
        "engine 0.4.0  groups 1  clips 5\n\n== clips ==\n"
        "A001.MOV [Cam]" +
        spaces(46) +
        " Synced pos=Some(1e-5) group=Some(0) conf=Some(7.3)\n"
        "ZOOM0001.WAV [Zoom]" +
        spaces(41) + " Synced pos=Some(3.0) group=Some(0) conf=Some(NaN)\n" + accents + " [Cam]" + spaces(4) +
        " Failed pos=None group=None conf=None\n" + long_name +
        " [Cam] TooShort pos=None group=None conf=None\n"
        "B.MOV [?]" +
        spaces(51) + " NoAudio pos=None group=None conf=None\n";

    // No pairs, drift off: the headings follow each other.
    EXPECT_EQ(jobs::sync_report_text(tracks, clips, r, {0, 1}),
              clips_part + "\n== pairs (B relative to A) ==\n\n== drift ==\n");

    r.pairs = {{"c1", "c2", -1.5f, 7.0f, false}, {"c2", "x-id", 12.3456f, 12.0f, true}, {"c1", "c3", 0.5f, 7.0f, true}};
    r.drift = {{1, 0, 12.5f}, {7, 0, -3.0f}};
    const std::string want = clips_part + "\n== pairs (B relative to A) ==\n" + "ACCEPT  ZOOM0001.WAV [Zoom]" +
                             spaces(31) + " -> x-id" + spaces(46) + " offset=    12.346s conf=  12.0\n" +
                             "reject  A001.MOV [Cam]" + spaces(36) + " -> ZOOM0001.WAV [Zoom]" + spaces(31) +
                             " offset=    -1.500s conf=   7.0\n" + "ACCEPT  A001.MOV [Cam]" + spaces(36) + " -> " +
                             accents + " [Cam]" + " offset=     0.500s conf=   7.0\n" +
                             "\n== drift ==\ntrack Zoom vs Cam: +12.5 ppm\ntrack ? vs Cam: -3.0 ppm\n";
    EXPECT_EQ(jobs::sync_report_text(tracks, clips, r, {0, 1}), want);

    // Drifting clips placed on their clock: how each got its placement, and where none was found.
    const std::vector<jobs::DriftPlacementNote> placed{{"c2", 3.0f, 2.9125f, 12.5f, "c1", false},
                                                       {"x-id", -1.25f, -1.2f, -300.0f, std::nullopt, false},
                                                       {"c3", 8.0f, 7.9f, 40.0f, std::nullopt, true}};
    EXPECT_EQ(jobs::sync_report_text(tracks, clips, r, {0, 1}, placed),
              want +
                  "\n== drift placement ==\n"
                  "ZOOM0001.WAV [Zoom] +12.5 ppm engine=3.0000s placed=2.9125s aligned with A001.MOV [Cam]\n"
                  "x-id -300.0 ppm engine=-1.2500s placed=-1.2000s no alignment found: placed from the engine's "
                  "match\n" +
                  accents +
                  " [Cam] +40.0 ppm engine=8.0000s placed=7.9000s no alignment found: placed from the drift fit\n");
}

TEST(sync_report, written_into_the_folder) {
    testing::TempDir dir;
    synccore::SyncResult r;
    const auto held = file_io::HeldFolder::open(dir.path());
    ASSERT_TRUE(held);
    jobs::write_sync_report(*held, {}, {}, r, {});
    std::ifstream f(dir.path() / "sync_report.txt");
    std::string first;
    std::getline(f, first);
    EXPECT_EQ(first, "engine 0.4.0  groups 0  clips 0");
    // A folder that cannot be written (removed since it was opened) only logs.
    std::filesystem::create_directories(dir.path() / "gone");
    const auto gone = file_io::HeldFolder::open(dir.path() / "gone");
    ASSERT_TRUE(gone);
    std::filesystem::remove(dir.path() / "gone");
    jobs::write_sync_report(*gone, {}, {}, r, {});
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone"));
}

}  // namespace
}  // namespace quillet
