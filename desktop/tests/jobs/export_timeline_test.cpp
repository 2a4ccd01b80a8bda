// The export's timeline building: base names, rate and picture size, lanes, the unplaced-clip
// cursor, gap compaction and the recorder chosen for each video.
#include "quillet/jobs/export.hpp"

#include "db_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::jobs {
namespace {

ClipRow row(std::string id, std::string track, std::string kind, std::optional<double> offset_s, double duration_s) {
    ClipRow c;
    c.id = id;
    c.track_id = std::move(track);
    c.file_path = "/m/" + id + (kind == "video" ? ".mov" : ".wav");
    c.display_name = id;
    c.kind = parse_clip_kind(kind).value();
    c.duration_s = duration_s;
    c.sync_offset_s = offset_s;
    c.sync_status = offset_s ? SyncStatus::Synced : SyncStatus::Unsynced;
    return c;
}

ClipRow video(std::string id, int64_t w, int64_t h, std::optional<std::pair<int64_t, int64_t>> fps = {}) {
    ClipRow c = row(std::move(id), "t", "video", 0.0, 1.0);
    c.width = w;
    c.height = h;
    if (fps) {
        c.fps_num = fps->first;
        c.fps_den = fps->second;
    }
    return c;
}

nle_xml::Clip placed(std::string id, double start_s, double duration_s) {
    nle_xml::Clip c;
    c.id = std::move(id);
    c.start_s = start_s;
    c.duration_s = duration_s;
    return c;
}

TrackRow track(std::string id, std::string name, std::string kind) {
    TrackRow t;
    t.id = std::move(id);
    t.name = std::move(name);
    t.kind = parse_clip_kind(kind).value();
    return t;
}

TEST(export_base_name, table) {
    const std::string long_name(300, 'a');
    std::string spaced(201, 'a');  // "a" x 199, a space, "b": the cut ends on the space
    spaced[199] = ' ';
    spaced[200] = 'b';
    // "é" is two bytes: 99 of them then "x" leave the 200-byte cut inside the 100th.
    std::string accents;
    for (int i = 0; i < 99; ++i) accents += "\u00e9";
    accents += "x\u00e9\u00e9";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"A/B: take 1?", "A_B_ take 1_"},
        {"  ..  ", "project"},
        {"", "project"},
        {"a\"b*c<d>e|f\\g", "a_b_c_d_e_f_g"},
        {"tab\there", "tab_here"},             // control characters become "_"
        {"\tname\t", "_name_"},                // ... and so are not trimmed
        {"\u3000\u00a0Shoot\u2003", "Shoot"},  // Unicode white space is trimmed
        {"..Day 2..", "Day 2"},
        {"\u0085x", "_x"},  // U+0085 is a control character
        {long_name, std::string(200, 'a')},
        {accents, accents.substr(0, 199)},  // cut on a UTF-8 boundary
        {spaced, std::string(199, 'a')},    // the cut's trailing space goes
    };
    for (const auto& [name, base] : cases) EXPECT_EQ(export_base_name(name), base) << name;
}

// Every name of the table and no other: an unknown or near name never falls through to a writer.
TEST(export_format, the_tables_names_and_nothing_else) {
    const std::vector<std::pair<std::string, ExportFormat>> known{{"premiere", ExportFormat::Premiere},
                                                                  {"fcpx", ExportFormat::Fcpx},
                                                                  {"resolve", ExportFormat::Resolve},
                                                                  {"audio_files", ExportFormat::AudioFiles},
                                                                  {"video_files", ExportFormat::VideoFiles}};
    for (const auto& [name, format] : known) {
        EXPECT_EQ(export_format(name), format) << name;
        EXPECT_TRUE(is_export_format(name)) << name;
    }
    const std::vector<std::string> unknown{"", "FCPX", "fcpx ", "fcpxml", "fcp7", "audio", "vegas", {"fcpx\0", 5}};
    for (const auto& name : unknown) {
        EXPECT_EQ(export_format(name), std::nullopt) << name;
        EXPECT_FALSE(is_export_format(name)) << name;
    }
}

TEST(export_base_name, invalid_utf8_is_neither_space_nor_reserved) {
    // Overlong forms and surrogates are not characters: they are kept as bytes, never read as the
    // space, slash or NUL they would spell.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"take\xC0\xA0", "take\xC0\xA0"},          // overlong space
        {"\xE0\x80\xA0take", "\xE0\x80\xA0take"},  // overlong space, three bytes
        {"\xC0\xAFx", "\xC0\xAFx"},                // overlong "/"
        {"a\xC0\x80", "a\xC0\x80"},                // overlong NUL
        {"a\xED\xA0\x80", "a\xED\xA0\x80"},        // surrogate
    };
    for (const auto& [name, base] : cases) EXPECT_EQ(export_base_name(name), base) << name;
}

TEST(export_timeline_rate, most_frequent_video_rate_else_ntsc) {
    EXPECT_EQ(timeline_rate({}), (std::pair<uint32_t, uint32_t>{30000, 1001}));
    EXPECT_EQ(timeline_rate(
                  {video("a", 0, 0, {{25, 1}}), video("b", 0, 0, {{24000, 1001}}), video("c", 0, 0, {{24000, 1001}})}),
              (std::pair<uint32_t, uint32_t>{24000, 1001}));
    ClipRow audio = row("r", "t", "audio", 0.0, 1.0);
    audio.fps_num = 25;
    audio.fps_den = 1;
    EXPECT_EQ(timeline_rate({audio, video("z", 0, 0, {{0, 1}})}), (std::pair<uint32_t, uint32_t>{30000, 1001}));
}

TEST(export_picture_size, hd_only_when_every_sized_video_fits) {
    using Size = std::pair<uint32_t, uint32_t>;
    const Size hd{1920, 1080}, uhd{3840, 2160};
    EXPECT_EQ(picture_size({}), uhd);
    EXPECT_EQ(picture_size({video("a", 0, 0)}), uhd);
    EXPECT_EQ(picture_size({video("a", 1920, 1080), video("b", 1280, 720)}), hd);
    EXPECT_EQ(picture_size({video("a", 1920, 1080), video("b", 3840, 2160)}), uhd);
    EXPECT_EQ(picture_size({video("a", 1080, 1920)}), hd);  // portrait fits
    EXPECT_EQ(picture_size({video("a", 1920, 1081)}), uhd);
}

TEST(export_lanes, tolerance_of_half_a_millisecond) {
    auto two = lanes({placed("a", 0, 10), placed("b", 9.9996, 10.0004)});
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].size(), 2u);
    auto split = lanes({placed("b", 9.999, 10), placed("a", 0, 10)});
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0][0].id, "a");  // sorted by start first
    EXPECT_EQ(split[1][0].id, "b");
}

TEST(export_compact_gaps, long_gaps_shrink_to_five_seconds_and_negative_starts_move_up) {
    auto starts = [](std::vector<nle_xml::Track> t) {
        compact_gaps(t);
        std::vector<double> out;
        for (const auto& tr : t)
            for (const auto& c : tr.clips) out.push_back(c.start_s);
        return out;
    };
    EXPECT_EQ(starts({{"v", {placed("a", 0, 10), placed("b", 30, 10)}}}), (std::vector<double>{0, 15}));
    EXPECT_EQ(starts({{"v", {placed("a", -3, 10)}}, {"r", {placed("b", 2, 10)}}}), (std::vector<double>{0, 5}));
    EXPECT_EQ(starts({{"v", {placed("a", 8, 10)}}}), (std::vector<double>{8}));  // a lead-in stays
    // A gap measured from the furthest end so far, not the last clip's end.
    EXPECT_EQ(starts({{"v", {placed("a", 0, 100), placed("b", 10, 5), placed("c", 104, 1)}}}),
              (std::vector<double>{0, 10, 104}));
    EXPECT_EQ(starts({{"v", {placed("a", 0, 1), placed("b", 6, 1), placed("c", 20, 1)}}}),
              (std::vector<double>{0, 6, 12}));
}

TEST(export_build_timeline, unplaced_clips_follow_the_placed_material_on_one_cursor) {
    ProjectRow p;
    p.name = "Shoot";
    const std::vector<TrackRow> tracks{track("t1", "Cam", "video"), track("t2", "Rec", "audio")};
    const std::vector<ClipRow> clips{row("placed", "t1", "video", 90.0, 10.0), row("u1", "t1", "video", {}, 10.0),
                                     row("u2", "t2", "audio", {}, 20.0)};
    const auto built = build_timeline(p, tracks, clips);
    const auto& tl = built.timeline;
    ASSERT_EQ(tl.tracks.size(), 2u);
    EXPECT_EQ(tl.name, "Shoot");
    // Placed material ends at 100 s; the gap from 0 to 90 is a lead-in and stays.
    EXPECT_DOUBLE_EQ(tl.tracks[0].clips[1].start_s, 102.0);
    EXPECT_DOUBLE_EQ(tl.tracks[1].clips[0].start_s, 113.0);
    EXPECT_TRUE(tl.tracks[1].clips[0].unsynced);
    EXPECT_EQ(built.audio_lane, (std::vector<bool>{false, true}));
}

TEST(export_build_timeline, lanes_are_named_and_recorders_chosen_by_lane_order) {
    ProjectRow p;
    const std::vector<TrackRow> tracks{track("tv", "Cam", "video"), track("ta", "Zoom", "audio")};
    const std::vector<ClipRow> clips{
        row("v1", "tv", "video", 5.0, 10.0),  row("v2", "tv", "video", 40.0, 5.0),  // touches r2's end only
        row("r1", "ta", "audio", 0.0, 30.0),                                        // lane 1 of Zoom
        row("r0", "ta", "audio", -1.0, 12.0),                                       // starts first: lane 0 of Zoom
        row("r2", "ta", "audio", 20.0, 20.0),                                       // r0 has ended by then: lane 0
    };
    const auto built = build_timeline(p, tracks, clips);
    const auto& tl = built.timeline;
    ASSERT_EQ(tl.tracks.size(), 3u);
    EXPECT_EQ(tl.tracks[1].name, "Zoom");
    EXPECT_EQ(tl.tracks[2].name, "Zoom \u00b72");
    EXPECT_EQ(tl.tracks[1].clips[0].id, "r0");
    EXPECT_EQ(tl.tracks[2].clips[0].id, "r1");
    const auto& v1 = tl.tracks[0].clips[0];
    ASSERT_TRUE(v1.audio_path);
    EXPECT_EQ(*v1.audio_path, "/m/r0.wav");  // r0 and r1 both overlap: the lower lane wins
    EXPECT_EQ(built.recorder.at("v1"), (ClipAt{1, 0}));
    const auto& v2 = tl.tracks[0].clips[1];
    EXPECT_FALSE(v2.audio_path);  // touching end to start is no overlap
    EXPECT_FALSE(built.recorder.contains("v2"));
}

TEST(export_timeline_clip, drift_corrected_audio_refers_to_its_corrected_file) {
    testing::TempDir dir;
    const auto corrected = testing::write_file(dir.path() / "r.drift.wav", 4);
    ClipRow r = row("r", "t", "audio", 3.0, 100.0);
    r.drift_ppm = 250.0;
    r.drift_corrected = true;
    r.drift_audio_path = corrected.string();
    const auto c = timeline_clip(r, 3.0);
    EXPECT_EQ(c.path, corrected.string());
    EXPECT_DOUBLE_EQ(c.duration_s, 100.0 / 1.00025);
    EXPECT_DOUBLE_EQ(c.start_s, 3.0);  // the corrected file starts with the original

    r.drift_audio_path = (dir.path() / "gone.wav").string();
    EXPECT_EQ(timeline_clip(r, 3.0).path, "/m/r.wav");  // a missing file is never referenced

    ClipRow v = row("v", "t", "video", 0.0, 100.0);
    v.drift_ppm = 250.0;
    v.drift_corrected = true;
    v.drift_audio_path = corrected.string();
    EXPECT_EQ(timeline_clip(v, 0.0).path, "/m/v.mov");  // a video keeps its picture file
}

TEST(export_build_timeline, drifting_video_placed_by_its_middle_in_timelines) {
    // A 330 s camera clip 120 ppm fast, its corrected sound stored from 10 s: by its start its end
    // would be 39.6 ms off; by its middle both ends are 19.8 ms off at most. Sound and clips without
    // a correction stay where they are.
    ProjectRow p;
    const std::vector<TrackRow> tracks{track("tv", "Cam", "video"), track("ta", "Rec", "audio")};
    std::vector<ClipRow> clips{row("v", "tv", "video", 10.0, 330.0), row("w", "tv", "video", 400.0, 20.0),
                               row("r", "ta", "audio", 0.0, 500.0)};
    clips[0].drift_ppm = 120.0;
    clips[0].drift_corrected = true;
    clips[0].drift_audio_path = "/m/v.drift.wav";
    clips[2].drift_ppm = 80.0;  // measured but not corrected
    const auto built = build_timeline(p, tracks, clips);
    const auto timeline = middle_aligned(built, clips).timeline;
    const double factor = 1.00012;
    const double end_of_sound = 10.0 + 330.0 / factor;  // where the corrected sound of the last frame is
    const auto& v = timeline.tracks[0].clips[0];
    EXPECT_NEAR(v.start_s + 165.0, 10.0 + 165.0 / factor, 1e-9);
    EXPECT_NEAR(v.start_s - 10.0, end_of_sound - (v.start_s + 330.0), 1e-9);  // equal errors at both ends
    EXPECT_DOUBLE_EQ(built.timeline.tracks[0].clips[0].start_s, 10.0);        // media exports keep the start
    EXPECT_DOUBLE_EQ(timeline.tracks[0].clips[1].start_s, built.timeline.tracks[0].clips[1].start_s);
    EXPECT_DOUBLE_EQ(timeline.tracks[1].clips[0].start_s, built.timeline.tracks[1].clips[0].start_s);
}

}  // namespace
}  // namespace quillet::jobs
