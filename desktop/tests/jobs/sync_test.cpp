// The sync job's pure parts: date parsing, analysis file reading, virtual tracks, the progress
// throttle and the report's text.
#include "db_test_util.hpp"

#include "quillet/jobs/sync.hpp"
#include "quillet/jobs/sync_report.hpp"

#include "media/extract.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

namespace quillet {
namespace {

namespace fs = std::filesystem;
using jobs::parse_iso;

TEST(sync_parse_iso, table) {
    const double noon = 1709294400.0;  // 2024-03-01T12:00:00Z
    struct Case {
        const char* text;
        std::optional<double> want;
    };
    const std::vector<Case> cases = {
        {"2024-03-01T12:00:00", noon},
        {"2024-03-01T12:00:00Z", noon},
        {"2024-03-01 12:00:00", noon},  // separators are not checked
        {"~~2024-03-01T12:00:00", noon},
        {"2024-03-01T12:00:00.250Z", noon + 0.25},
        {"2024-03-01T12:00:00.5", noon + 0.5},
        {"2024-03-01T12:00:00.25abc", noon + 0.25},
        {"2024-03-01T12:00:00.250+01:00", noon},  // no zone applied, fraction unreadable
        {"2024-03-01T12:00:00.", noon},
        {"2024-02-31T12:00:00", noon + 86400.0},  // 31 February rolls over to 2 March
        {"2024-+3-01T12:00:00", noon},            // a sign is part of a number
        {"1969-12-31T23:59:59", -1.0},
        {"1970-01-01T00:00:00", 0.0},
        {"2000-02-29T00:00:00", 951782400.0},
        {"2024-03-01T12:00:0", std::nullopt},  // 18 bytes
        {" 2024-03-01T12:00:00", std::nullopt},
        {"2024-03-01T1 :00:00", std::nullopt},
        {"2024-03-01T12:00:+", std::nullopt},
        {"2024-13-01T12:00:00", std::nullopt},
        {"2024-00-01T12:00:00", std::nullopt},
        {"2024-03-00T12:00:00", std::nullopt},
        {"2024-03-32T12:00:00", std::nullopt},
        {"2024-03-01T12:00:0x", std::nullopt},
        {"2024-03-01T12:00:++", std::nullopt},
        {"\xff\xfe\xfd\xfc-03-01T12:00:00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_iso(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (c.want) {
            EXPECT_DOUBLE_EQ(*got, *c.want) << c.text;
        }
    }
}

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

TEST(sync_read_f32_file, whole_values_only) {
    testing::TempDir dir;
    const auto p = dir.path() / "x.feat";
    {
        std::ofstream f(p, std::ios::binary);
        const unsigned char bytes[] = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc1, 0x01, 0x02};  // 1, -10, 2 bytes
        f.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    EXPECT_EQ(jobs::read_f32_file(p), (std::vector<float>{1.0f, -10.0f}));
    EXPECT_TRUE(jobs::read_f32_file(dir.path() / "missing.feat").empty());
    EXPECT_TRUE(jobs::read_f32_file(dir.path()).empty());  // a folder
}

// What the drift plan reads of a clip is extract_pcm's samples bit for bit, in windows of any
// size, whether read where they lie (stored PCM), from the scratch file a compressed file is
// decoded into once, or held whole (PCM placed by a movie's edit list); the scratch file leaves
// no name behind.
TEST(sync_clip_series, windows_read_the_extracted_samples) {
    testing::TempDir dir;
    const fs::path probe = fs::path(QUILLET_FIXTURE_DIR) / "probe";
    for (const char* name : {"tone.wav", "tone.aiff", "aac.mp4", "cover.mp3", "tone.flac", "pcm_s16.mov"}) {
        SCOPED_TRACE(name);
        const auto whole = media::extract_pcm({}, probe / name, 8000);
        ASSERT_TRUE(whole) << whole.error().text();
        const auto series = jobs::clip_series({}, probe / name, dir.path());
        ASSERT_TRUE(series);
        ASSERT_EQ(series->size, static_cast<int64_t>(whole->size()));
        std::vector<float> read(whole->size());
        for (size_t at = 0, n = 1; at < read.size(); at += n, n = n * 3 + 1) {
            n = std::min(n, read.size() - at);
            ASSERT_TRUE(series->read(static_cast<int64_t>(at), n, read.data() + at)) << at;
        }
        EXPECT_EQ(std::memcmp(read.data(), whole->data(), read.size() * sizeof(float)), 0);
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
    EXPECT_FALSE(jobs::clip_series({}, dir.path() / "missing.mp3", dir.path()));
}

ClipRow clip_row(std::string id, std::string track, std::string name, std::optional<std::string> at,
                 double duration_s = 60.0) {
    ClipRow c;
    c.id = std::move(id);
    c.track_id = std::move(track);
    c.display_name = std::move(name);
    c.file_path = "/media/" + c.display_name;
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
}

TEST(sync_report, written_into_the_folder) {
    testing::TempDir dir;
    synccore::SyncResult r;
    jobs::write_sync_report(dir.path(), {}, {}, r, {});
    std::ifstream f(dir.path() / "sync_report.txt");
    std::string first;
    std::getline(f, first);
    EXPECT_EQ(first, "engine 0.4.0  groups 0  clips 0");
    // A folder that cannot be written only logs.
    jobs::write_sync_report(dir.path() / "missing" / "deeper", {}, {}, r, {});
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace quillet
