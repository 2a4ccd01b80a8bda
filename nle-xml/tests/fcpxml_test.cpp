/*
 * Checks the fcpxml writer by writing Timeline fixtures with fcpxml::write, validating them
 * against the format's DTD through testing::validate_fcpxml, and inspecting the parsed Node tree.
 * resources, sequence and spine_gap walk fixed element paths to the parts the tests read; the
 * spine's first gap holds every placed asset-clip. frames_of turns a rational time text back into
 * whole frames and fails when the text is not a whole number of frames at the timeline rate.
 * angle_layout and lane_ranges build on it to turn multicam angles and spine lanes into frame
 * tuples. The tests cover format naming, audio rate mapping, rounding, lanes, asset starts,
 * multicam layout, chapters and whitespace in attributes.
 */
#include "nle_xml/fcpxml.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "golden_support.hpp"
#include "timelines.hpp"
#include "xml_support.hpp"

namespace nle_xml {
namespace {

using testing::Node;

// Writes, validates against the format's DTD, and parses.
std::unique_ptr<Node> write_valid(const Timeline& t, bool multicam, const std::string& tag) {
    // Only multicam is set by designated initializer; other Options fields keep their defaults.
    const std::string doc = fcpxml::write(t, {.multicam = multicam});
    const auto lint = testing::validate_fcpxml(doc, "fcpxml_" + tag);
    // EXPECT rather than ASSERT, so an invalid document is still parsed and the caller's checks
    // still run.
    EXPECT_EQ(lint.status, 0) << tag << ": " << lint.output;
    return testing::parse(doc);
}

// These three helpers assume every element on their fixed path is present and take the first match
// at each level.
const Node& resources(const Node& root) {
    return *root.first("fcpxml")->first("resources");
}
const Node& sequence(const Node& root) {
    return *root.first("fcpxml")->first("library")->first("event")->first("project")->first("sequence");
}
const Node& spine_gap(const Node& root) {
    return *sequence(root).first("spine")->first("gap");
}

// Whole frames of a time text "{frames × den}/{num}s" at the timeline rate.
long long frames_of(const std::string& text, const Timeline& t) {
    // Zero time is written as a bare "0s", without a denominator.
    if (text == "0s") return 0;
    const auto slash = text.find('/');
    EXPECT_EQ(text.substr(slash + 1), std::to_string(t.fps_num) + "s") << text;
    const long long scaled = std::stoll(text.substr(0, slash));
    // A non-zero remainder means the time is not on a frame boundary.
    EXPECT_EQ(scaled % t.fps_den, 0) << text;
    return scaled / t.fps_den;
}

TEST(fcpxml_write, every_fixture_validates_against_the_dtd) {
    Timeline odd_rates = testing::two_cameras_and_recorder();
    odd_rates.fps_num = 24000;
    // 22050 is not an allowed audio rate, so this fixture checks that the mapping keeps the
    // document valid.
    odd_rates.sample_rate = 22050;
    Timeline empty;
    empty.name = "Empty";
    const std::vector<std::pair<std::string, Timeline>> timelines{
        {"two_cameras", testing::two_cameras_and_recorder()},
        {"pal", testing::pal_with_timecode()},
        {"uhd", testing::uhd()},
        {"names", testing::awkward_names()},
        {"odd_rates", odd_rates},
        {"empty", empty},
    };
    for (const auto& [tag, t] : timelines) {
        // Each fixture is validated both without and with the multicam clip.
        write_valid(t, false, tag);
        write_valid(t, true, tag + "_multicam");
    }
}

// The validation must reject what the editor rejects, or the test above proves nothing.
TEST(fcpxml_dtd, rejects_what_the_format_does_not_allow) {
    // The faults below edit this multicam output, so it must validate before each mutation is
    // tried.
    const std::string good = fcpxml::write(testing::two_cameras_and_recorder(), {.multicam = true});
    ASSERT_EQ(testing::validate_fcpxml(good, "dtd_good").status, 0);
    // Each pair injects one fault: a disallowed audio rate, an undeclared attribute, an asset
    // without its media-rep, and a reference to a missing id.
    const std::vector<std::pair<std::string, std::string>> faults{
        {"audioRate=\"48k\"", "audioRate=\"22k\""},
        {"angleID=\"angle-Cam_B\"", "angleID=\"angle-Cam_B\" angleId=\"x\""},
        {"<media-rep kind=\"original-media\" src=\"file://localhost/media/shoot/A002.mov\"/>", ""},
        {"ref=\"r3\"", "ref=\"r99\""},
    };
    for (const auto& [from, to] : faults) {
        std::string doc = good;
        const auto at = doc.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        doc.replace(at, from.size(), to);
        EXPECT_NE(testing::validate_fcpxml(doc, "dtd_bad").status, 0) << to;
    }
}

// Nothing is validated, but nothing may crash or leave the document ill-formed either.
TEST(fcpxml_write, survives_degenerate_numbers) {
    Timeline t = testing::two_cameras_and_recorder();
    t.tracks[0].clips[0].start_s = std::nan("");
    t.tracks[0].clips[1].duration_s = 1e300;
    t.tracks[1].clips[0].start_s = -1e300;
    // The source timecode is set to the largest frame count and rate with drop-frame on, to stress
    // timecode arithmetic.
    t.tracks[1].clips[0].source_tc = SourceTc{UINT64_MAX, UINT32_MAX, true};
    for (const auto& [num, den] :
         std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {0, 1}, {1, 0}, {30000, 1001}}) {
        t.fps_num = num;
        t.fps_den = den;
        // Only well-formedness is required for degenerate input, not DTD validity.
        EXPECT_EQ(testing::xmllint(fcpxml::write(t, {.multicam = true}), "--noout", "degenerate").status, 0)
            << num << "/" << den;
    }
}

TEST(fcpxml_write, matches_the_golden_file) {
    testing::expect_golden(fcpxml::write(testing::two_cameras_and_recorder(), {.multicam = true}),
                           "two_cameras_multicam.fcpxml");
}

TEST(fcpxml_write, empty_timeline_has_a_one_second_gap) {
    Timeline t;
    const auto root = write_valid(t, false, "empty_gap");
    EXPECT_EQ(resources(*root).all("asset").size(), 0u);
    EXPECT_EQ(resources(*root).all("format").size(), 1u);
    // With no clips the sequence duration is zero, yet the spine still holds a gap so it is not
    // empty.
    EXPECT_EQ(sequence(*root).attrs.at("duration"), "0s");
    // 30030/30000 s is 30 frames of 1001/30000 s, one second of nominal frames at the default
    // rate.
    EXPECT_EQ(spine_gap(*root).attrs.at("duration"), "30030/30000s");
}

TEST(fcpxml_write, names_the_format_as_the_editor_does) {
    struct Case {
        std::uint32_t num, den, width, height;
        std::string name;
        std::string frame_duration;
    };
    // 1920×1080 and 1280×720 are named by height, p and rate digits, such as 2997 for 30000/1001.
    // Other sizes, including portrait 1080×1920, carry width×height. frameDuration is den/num.
    const std::vector<Case> cases{
        {25, 1, 1920, 1080, "FFVideoFormat1080p25", "1/25s"},
        {30000, 1001, 1920, 1080, "FFVideoFormat1080p2997", "1001/30000s"},
        {24000, 1001, 1280, 720, "FFVideoFormat720p2398", "1001/24000s"},
        {60000, 1001, 1280, 720, "FFVideoFormat720p5994", "1001/60000s"},
        {30, 1, 1920, 1080, "FFVideoFormat1080p30", "1/30s"},
        // Sizes other than HD carry width and height.
        {30000, 1001, 3840, 2160, "FFVideoFormat3840x2160p2997", "1001/30000s"},
        {50, 1, 4096, 2160, "FFVideoFormat4096x2160p50", "1/50s"},
        {25, 1, 1080, 1920, "FFVideoFormat1080x1920p25", "1/25s"},
    };
    for (const Case& c : cases) {
        Timeline t;
        t.fps_num = c.num;
        t.fps_den = c.den;
        t.width = c.width;
        t.height = c.height;
        const auto root = write_valid(t, false, "format");
        const Node* format = resources(*root).first("format");
        EXPECT_EQ(format->attrs.at("name"), c.name);
        EXPECT_EQ(format->attrs.at("frameDuration"), c.frame_duration);
        EXPECT_EQ(format->attrs.at("width"), std::to_string(c.width));
        EXPECT_EQ(format->attrs.at("height"), std::to_string(c.height));
    }
}

TEST(fcpxml_write, maps_the_audio_rate_to_an_allowed_value) {
    // Exact allowed rates keep their text. Rates below those listed map to 32k, 47952 to 48k,
    // 384000 to 192k, and zero to 48k.
    const std::vector<std::pair<std::uint32_t, std::string>> cases{
        {48000, "48k"},   {44100, "44.1k"}, {96000, "96k"}, {32000, "32k"}, {88200, "88.2k"}, {176400, "176.4k"},
        {192000, "192k"}, {22050, "32k"},   {16000, "32k"}, {47952, "48k"}, {384000, "192k"}, {0, "48k"},
    };
    for (const auto& [rate, text] : cases) {
        Timeline t;
        t.sample_rate = rate;
        EXPECT_EQ(sequence(*write_valid(t, false, "rate")).attrs.at("audioRate"), text) << rate;
    }
}

TEST(fcpxml_write, rounds_times_to_whole_frames) {
    Timeline t;
    t.fps_num = 25;
    t.fps_den = 1;
    // At 25 fps, a's 0.01 s is 0.25 frame and rounds to zero; b's 0.03 s is 0.75 frame and rounds
    // to one.
    t.tracks = {
        Track{"R", {testing::audio_clip("a", "a.wav", 0, 0.01, 1), testing::audio_clip("b", "b.wav", 1, 0.03, 1)}}};
    const auto root = write_valid(t, false, "rounding");
    const auto clips = spine_gap(*root).all("asset-clip");
    EXPECT_EQ(clips[0]->attrs.at("duration"), "0s");
    EXPECT_EQ(clips[1]->attrs.at("duration"), "1/25s");
    // One second is written as 25/25 s, in units of 1/fps_num rather than reduced.
    EXPECT_EQ(clips[1]->attrs.at("offset"), "25/25s");
    // Audio clips carry the dialogue role; the video clip below has no audioRole.
    EXPECT_EQ(clips[1]->attrs.at("audioRole"), "dialogue");
    Timeline ntsc;
    ntsc.tracks = {Track{"A", {testing::video_clip("v", "v.mov", 10, 5)}}};
    const auto ntsc_root = write_valid(ntsc, false, "ntsc_time");
    const Node* v = spine_gap(*ntsc_root).first("asset-clip");
    // At the default 30000/1001, 10 s is 299.7 frames and rounds to 300, written as 300 × 1001 =
    // 300300/30000 s.
    EXPECT_EQ(v->attrs.at("offset"), "300300/30000s");
    EXPECT_FALSE(v->attrs.contains("audioRole"));
}

TEST(fcpxml_write, video_above_the_spine_sound_below) {
    Timeline t;
    // Picture goes in positive lanes and sound in negative ones. long.mov (0–30 s) takes lane 1,
    // overlapping short.mov (5–15 s) lane 2, and later.mov (40–45 s) fits back on lane 1. Likewise
    // r1 takes −1, r2 (10–40 s) overlaps it and takes −2, and r3 (31–36 s) clears r1 and returns
    // to −1.
    t.tracks = {
        Track{"A", {testing::video_clip("v1", "short.mov", 5, 10), testing::video_clip("v3", "later.mov", 40, 5)}},
        Track{"B", {testing::video_clip("v2", "long.mov", 0, 30)}},
        Track{"R", {testing::audio_clip("r1", "r1.wav", 0, 30, 2), testing::audio_clip("r3", "r3.wav", 31, 5, 2)}},
        Track{"S", {testing::audio_clip("r2", "r2.wav", 10, 30, 1)}}};
    const auto root = write_valid(t, false, "lanes");
    std::map<std::string, std::string> lanes;
    for (const Node* c : spine_gap(*root).all("asset-clip")) lanes[c->attrs.at("name")] = c->attrs.at("lane");
    EXPECT_EQ(lanes, (std::map<std::string, std::string>{{"long.mov", "1"},
                                                         {"short.mov", "2"},
                                                         {"later.mov", "1"},
                                                         {"r1.wav", "-1"},
                                                         {"r2.wav", "-2"},
                                                         {"r3.wav", "-1"}}));
}

// Asset start texts by clip: timecodes count at their own rate.
TEST(fcpxml_write, asset_start_is_the_sources_first_frame) {
    struct Case {
        std::optional<std::pair<std::uint32_t, std::uint32_t>> fps;
        std::optional<SourceTc> tc;
        std::optional<std::uint64_t> time_reference;
        std::string start;
    };
    // A timecode start is frames over the timecode's own rate, scaled to the clip rate when that
    // is NTSC. For example, 107892 drop-frame frames give 107892 × 1001 = 107999892/30000 s. A 50p
    // clip with 25 fps timecode still counts at 25. Without timecode, time_reference is samples
    // over 48000: 172800000/48000 s. With neither, the start is 0s.
    const std::vector<Case> cases{
        {std::pair{25u, 1u}, SourceTc{90000, 25, false}, {}, "90000/25s"},
        {std::pair{30000u, 1001u}, SourceTc{107892, 30, true}, {}, "107999892/30000s"},
        {std::pair{30000u, 1001u}, SourceTc{108000, 30, false}, {}, "108108000/30000s"},
        // A 50p clip with 25 fps timecode and a 59.94p clip with 30 fps drop-frame timecode.
        {std::pair{50u, 1u}, SourceTc{90000, 25, false}, {}, "90000/25s"},
        {std::pair{60000u, 1001u}, SourceTc{107892, 30, true}, {}, "107999892/30000s"},
        {{}, SourceTc{90000, 25, false}, {}, "90000/25s"},
        {{}, SourceTc{0, 25, false}, {}, "0s"},
        {{}, {}, 172800000, "172800000/48000s"},
        {{}, {}, 0, "0s"},
        {{}, {}, {}, "0s"},
    };
    for (const Case& k : cases) {
        Timeline t;
        // Cases with a timecode use a video clip; the rest use an audio clip, which takes its
        // start from time_reference.
        Clip c = k.tc ? testing::video_clip("v", "v.mov", 0, 1) : testing::audio_clip("a", "a.wav", 0, 1, 1);
        c.fps = k.fps;
        c.source_tc = k.tc;
        c.time_reference = k.time_reference;
        c.time_reference_rate = 48000;
        t.tracks = {Track{"T", {c}}};
        const auto root = write_valid(t, false, "start");
        EXPECT_EQ(resources(*root).first("asset")->attrs.at("start"), k.start) << k.start;
        // The asset's start and the placed clip's start must agree, so the clip begins at the
        // source's first frame.
        EXPECT_EQ(spine_gap(*root).first("asset-clip")->attrs.at("start"), k.start) << k.start;
    }
}

TEST(fcpxml_write, describes_each_asset) {
    const Timeline t = testing::awkward_names();
    const auto root = write_valid(t, false, "assets");
    const auto assets = resources(*root).all("asset");
    ASSERT_EQ(assets.size(), 2u);
    // The first asset's id is r2 because r1 is the format it references.
    const Node& v = *assets[0];
    EXPECT_EQ(v.attrs.at("id"), "r2");
    EXPECT_EQ(v.attrs.at("name"), t.tracks[0].clips[0].name);
    EXPECT_EQ(v.attrs.at("format"), "r1");
    EXPECT_EQ(v.attrs.at("hasVideo"), "1");
    EXPECT_EQ(v.attrs.at("audioRate"), "48000");
    // Unlike the fcp7 pathurl, & and ' are percent-encoded here as %26 and %27.
    EXPECT_EQ(v.first("media-rep")->attrs.at("src"),
              "file://localhost/Volumes/Card%20A/D%C3%ADa%201/clip%20%3C1%3E%20%26%20%222%22%20%27%C3%A9%27.mov");
    // The second asset has no format and hasVideo 0, so it carries sound only.
    EXPECT_FALSE(assets[1]->attrs.contains("format"));
    EXPECT_EQ(assets[1]->attrs.at("hasVideo"), "0");
    Timeline six;
    six.tracks = {Track{"R", {testing::audio_clip("p", "poly.wav", 0, 30, 6)}}};
    EXPECT_EQ(resources(*write_valid(six, false, "poly")).first("asset")->attrs.at("audioChannels"), "6");
    EXPECT_EQ(root->first("fcpxml")->first("library")->first("event")->attrs.at("name"), t.name);
}

// Each angle's serial layout: (element, offset frames, duration frames).
std::vector<std::tuple<std::string, long long, long long>> angle_layout(const Node& angle, const Timeline& t) {
    std::vector<std::tuple<std::string, long long, long long>> out;
    for (const auto& c : angle.children)
        out.emplace_back(c->name, frames_of(c->attrs.at("offset"), t), frames_of(c->attrs.at("duration"), t));
    return out;
}

TEST(fcpxml_write, multicam_angles_lay_out_in_whole_frames) {
    Timeline t;
    t.name = "Shoot";
    t.fps_num = 25;
    t.fps_den = 1;
    // Starts and lengths that each round by half a frame: rounding the pieces on their own would
    // put the second clip one frame late.
    t.tracks = {
        Track{"Cam A", {testing::video_clip("a1", "a1.mov", 0.02, 0.98), testing::video_clip("a2", "a2.mov", 1.5, 2)}},
        Track{"Cam A ·2", {testing::video_clip("b1", "b1.mov", 0, 1), testing::video_clip("b2", "b2.mov", 1.5, 1)}},
        Track{"DCIM", {}}, Track{"DCIM", {}}, Track{"Cam_A__2", {}}};
    const auto root = write_valid(t, true, "multicam");
    const Node* media = resources(*root).first("media");
    EXPECT_EQ(media->attrs.at("id"), "r6");
    EXPECT_EQ(media->attrs.at("name"), "Shoot mc");
    const auto angles = media->first("multicam")->all("mc-angle");
    ASSERT_EQ(angles.size(), 5u);
    std::vector<std::string> ids;
    for (const Node* a : angles) ids.push_back(a->attrs.at("angleID"));
    // The first holder of an id keeps it, and later clashes get a -2 suffix; the space and the
    // middle dot each become one underscore.
    EXPECT_EQ(ids, (std::vector<std::string>{"angle-Cam_A", "angle-Cam_A__2", "angle-DCIM", "angle-DCIM-2",
                                             "angle-Cam_A__2-2"}));
    using L = std::vector<std::tuple<std::string, long long, long long>>;
    // a1 spans frames 0.5 to 25 and holds 24.5 of them: it ends on its last whole frame.
    EXPECT_EQ(angle_layout(*angles[0], t),
              (L{{"gap", 0, 1}, {"asset-clip", 1, 24}, {"gap", 25, 13}, {"asset-clip", 38, 50}}));
    // b1 fills 0–25, and b2 also starts on frame 38 and lasts 25 frames.
    EXPECT_EQ(angle_layout(*angles[1], t), (L{{"asset-clip", 0, 25}, {"gap", 25, 13}, {"asset-clip", 38, 25}}));
    // Serial sum of gaps and clips equals each element's offset.
    for (const Node* a : angles) {
        long long sum = 0;
        for (const auto& [name, offset, duration] : angle_layout(*a, t)) {
            EXPECT_EQ(offset, sum) << name;
            sum += duration;
        }
    }
    const Node* mc = root->first("fcpxml")->first("library")->first("event")->first("mc-clip");
    ASSERT_NE(mc, nullptr);
    EXPECT_EQ(mc->attrs.at("ref"), "r6");
    // 88 frames is where the longest angle ends: a2 starts on frame 38 and lasts 50 frames.
    EXPECT_EQ(mc->attrs.at("duration"), "88/25s");
    // Without the multicam option no mc-clip is written at all.
    EXPECT_EQ(fcpxml::write(t, {.multicam = false}).find("mc-clip"), std::string::npos);
}

// Spine clips by lane: (offset, end) in frames, in document order.
std::map<std::string, std::vector<std::pair<long long, long long>>> lane_ranges(const Node& root, const Timeline& t) {
    std::map<std::string, std::vector<std::pair<long long, long long>>> out;
    for (const Node* c : spine_gap(root).all("asset-clip")) {
        const long long offset = frames_of(c->attrs.at("offset"), t);
        out[c->attrs.at("lane")].emplace_back(offset, offset + frames_of(c->attrs.at("duration"), t));
    }
    return out;
}

// Back-to-back chapters whose rounded start and rounded length would reach one frame past the
// next chapter's first frame (300 + 255 > 554 at 29.97): each ends on the frame where the next
// begins, in the angle and on the spine. A clip that begins 0.0004 s before the previous one
// ends rounds clear of it.
TEST(fcpxml_write, multicam_angle_clips_end_where_the_next_begins) {
    Timeline t;
    t.tracks = {Track{
        "GoPro",
        {testing::video_clip("g1", "GX010001.MP4", 10.0, 8.5), testing::video_clip("g2", "GX020001.MP4", 18.5, 8.51),
         testing::video_clip("g3", "GX030001.MP4", 27.0096, 2.1)}}};
    const auto root = write_valid(t, true, "chapters");
    const Node* angle = resources(*root).first("media")->first("multicam")->first("mc-angle");
    using L = std::vector<std::tuple<std::string, long long, long long>>;
    // 10 s at 29.97 is 299.7 frames, hence the 300-frame gap. g1 is cut to 254 frames so it ends
    // on frame 554, where g2 starts (18.5 s ≈ 554.4). g2 ends on frame 809, where g3 starts.
    EXPECT_EQ(angle_layout(*angle, t),
              (L{{"gap", 0, 300}, {"asset-clip", 300, 254}, {"asset-clip", 554, 255}, {"asset-clip", 809, 62}}));
    // The spine repeats the angle's frames in lane 1, each chapter ending exactly where the next
    // begins.
    EXPECT_EQ(lane_ranges(*root, t), (std::map<std::string, std::vector<std::pair<long long, long long>>>{
                                         {"1", {{300, 554}, {554, 809}, {809, 871}}}}));
}

TEST(fcpxml_write, back_to_back_chapters_share_one_lane_and_meet_on_a_frame) {
    for (const auto& k : testing::chapter_cases()) {
        // Labels failures with the case's rate, since every case runs in one test.
        SCOPED_TRACE(std::to_string(k.fps_num) + "/" + std::to_string(k.fps_den));
        Timeline t;
        t.fps_num = k.fps_num;
        t.fps_den = k.fps_den;
        t.tracks = {testing::chapters(k.start_s, k.durations_s)};
        const auto lanes = lane_ranges(*write_valid(t, false, "chapters"), t);
        // All chapters share a single lane, and the next line requires that lane to be 1.
        ASSERT_EQ(lanes.size(), 1u);
        const auto& ranges = lanes.begin()->second;
        EXPECT_EQ(lanes.begin()->first, "1");
        for (std::size_t i = 0; i + 1 < ranges.size(); ++i) EXPECT_EQ(ranges[i].second, ranges[i + 1].first) << i;
    }
}

TEST(fcpxml_write, random_chapters_never_overlap_or_pass_their_media) {
    std::mt19937 rng(20261213);
    for (int round = 0; round < 200; ++round) {
        const Timeline t = testing::random_chapters(rng, round);
        const std::string doc = fcpxml::write(t, {.multicam = false});
        const auto root = testing::parse(doc);
        const auto lanes = lane_ranges(*root, t);
        EXPECT_EQ(lanes.count("2"), 0u) << round;  // the chapters never need a second lane
        for (const auto& [lane, ranges] : lanes) {
            // Sorted by start because this test does not assume document order matches timeline
            // order.
            auto sorted = ranges;
            std::sort(sorted.begin(), sorted.end());
            for (std::size_t i = 0; i + 1 < sorted.size(); ++i)
                EXPECT_LE(sorted[i].second, sorted[i + 1].first) << round << " lane " << lane;
        }
        const double f = static_cast<double>(t.fps_num) / t.fps_den;
        std::size_t i = 0;
        for (const Node* c : spine_gap(*root).all("asset-clip")) {
            // Assumes the spine lists the first track's three chapters first, then the second
            // track's clips in order.
            const Clip& clip = i < 3 ? t.tracks[0].clips[i] : t.tracks[1].clips[i - 3];
            // A clip may never last longer than the whole frames of its media.
            EXPECT_LE(frames_of(c->attrs.at("duration"), t), testing::media_frames(clip, f)) << round << " " << i;
            ++i;
        }
    }
}

// The clip ends on the last whole frame of its media, not half a frame past it.
TEST(fcpxml_write, clip_stays_inside_its_media) {
    const auto root = write_valid(testing::half_frame_past_the_media(), true, "media_end");
    // On the spine and in the angle alike, the clip stops at 387 frames rather than rounding up
    // past the media.
    EXPECT_EQ(spine_gap(*root).first("asset-clip")->attrs.at("duration"), "387/25s");
    const Node* angle = resources(*root).first("media")->first("multicam")->first("mc-angle");
    EXPECT_EQ(angle->first("asset-clip")->attrs.at("duration"), "387/25s");
}

// An XML reader turns a raw tab or line break inside an attribute into a space; references survive.
TEST(fcpxml_write, names_keep_tabs_and_line_breaks) {
    Timeline t;
    t.name = "Day\t1\nTake\r2";
    Clip c = testing::audio_clip("a", "a\tb\nc.wav", 0, 1, 1);
    t.tracks = {Track{"Zoom\nH6", {c}}};
    const std::string doc = fcpxml::write(t, {.multicam = true});
    // Reads one attribute through xmllint's XPath string(), so the value is seen as an XML reader
    // would normalise it.
    const auto read = [&](const std::string& xpath) {
        std::string text = testing::xmllint(doc, "--xpath 'string(" + xpath + ")'", "attr_ws").output;
        if (text.ends_with('\n')) text.pop_back();  // xmllint ends its answer with a line break
        return text;
    };
    // The tab, line feed and carriage return must come back intact, which only happens if the
    // writer emits them as character references.
    EXPECT_EQ(read("/fcpxml/library/event/@name"), t.name);
    EXPECT_EQ(read("//spine/gap/asset-clip/@name"), c.name);
    EXPECT_EQ(read("//asset/@name"), c.name);
    // The angle is named after the track, and the line break in the track name must survive too.
    EXPECT_EQ(read("//mc-angle/@name"), "Zoom\nH6");
    // The referenced whitespace must also leave the document valid against the DTD.
    EXPECT_EQ(testing::validate_fcpxml(doc, "attr_ws").status, 0);
}

}  // namespace
}  // namespace nle_xml
