/*
 * Checks the fcp7 writer by building Timeline fixtures, writing them with fcp7::write and
 * inspecting the output in two ways: as raw text, through xmllint, structural_problems and a
 * golden file, and as a parsed Node tree, through sequences, tracks_of and num. write_checked is
 * the shared path for most tests. It writes the document, checks that it is well-formed and
 * structurally consistent, then parses it. The three boolean Options fields switch on clip labels,
 * moving unsynced clips to the end, and a second "replaced" sequence, as the labels, unsynced and
 * replaced-audio tests below show. Local helpers turn parsed tracks into frame ranges and report
 * overlaps and out points that run past the media.
 */
#include "nle_xml/fcp7.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fcp7_structure.hpp"
#include "golden_support.hpp"
#include "timelines.hpp"
#include "xml_support.hpp"

namespace nle_xml {
namespace {

using testing::Node;
using testing::num;
using testing::sequences;
using testing::serialise;
using testing::structural_problems;
using testing::tracks_of;

// Pairs the written text, which text-level checks read, with its parsed tree, which tests
// navigate.
struct Checked {
    std::string doc;
    std::unique_ptr<Node> root;
};

// Writes, checks well-formedness and structure, and parses.
Checked write_checked(const Timeline& t, fcp7::Options options, const std::string& tag) {
    // root stays null until the text has been linted and checked. The checks use EXPECT rather
    // than ASSERT, so a faulty document is still parsed and returned, and the test goes on to
    // report further failures.
    Checked c{fcp7::write(t, options), nullptr};
    // The tag goes to xmllint with an fcp7_ prefix and is repeated in the failure messages, so a
    // failing fixture and option mix can be identified.
    const auto lint = testing::xmllint(c.doc, "--noout", "fcp7_" + tag);
    EXPECT_EQ(lint.status, 0) << tag << ": " << lint.output;
    // Comparing against an empty vector makes gtest print every problem found, not just a count.
    EXPECT_EQ(structural_problems(c.doc), std::vector<std::string>{}) << tag;
    c.root = testing::parse(c.doc);
    return c;
}

TEST(fcp7_write, every_fixture_is_well_formed_and_links_resolve) {
    // Includes a default-constructed Timeline, so the writer is also exercised with no tracks.
    const std::vector<std::pair<std::string, Timeline>> timelines{
        {"two_cameras", testing::two_cameras_and_recorder()},
        {"pal", testing::pal_with_timecode()},
        {"uhd", testing::uhd()},
        {"names", testing::awkward_names()},
        {"empty", Timeline{}},
    };
    for (const auto& [tag, t] : timelines) {
        // The three low bits of bits give all eight combinations of the three Options flags. For
        // example, bits 5 (binary 101) sets the first and third flags and clears the second.
        for (int bits = 0; bits < 8; ++bits) {
            const fcp7::Options o{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
            // The result is discarded because every check runs inside write_checked. The bit
            // number in the tag, for example "pal5", names the combination that failed.
            write_checked(t, o, tag + std::to_string(bits));
        }
    }
}

// The check itself must see faults, or the fixture test above proves nothing.
TEST(fcp7_structure_check, finds_broken_links_ranges_and_ids) {
    // The mutations below match exact substrings of this default-options output, including its
    // indentation. If the writer's layout changes, the EXPECT_NE inside broken reports which
    // snippet no longer occurs.
    const std::string good = fcp7::write(testing::two_cameras_and_recorder(), {});
    // The unmodified document must pass first; otherwise every mutation below would "break" it
    // trivially.
    ASSERT_TRUE(structural_problems(good).empty());
    // Replaces the first occurrence of from with to and reports whether the structure check now
    // finds at least one problem.
    const auto broken = [&](std::string_view from, std::string_view to) {
        std::string doc = good;
        const auto at = doc.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        doc.replace(at, from.size(), to);
        return !structural_problems(doc).empty();
    };
    EXPECT_TRUE(broken("<clipindex>1</clipindex>", "<clipindex>2</clipindex>"));
    EXPECT_TRUE(broken("<trackindex>3</trackindex>", "<trackindex>4</trackindex>"));
    // The newline, indentation and trackindex are part of the pattern so that only the audio link
    // pointing at track 3 is retyped as video.
    EXPECT_TRUE(broken("<mediatype>audio</mediatype>\n                  <trackindex>3",
                       "<mediatype>video</mediatype>\n                  <trackindex>3"));
    // Moving an out point one frame later must be caught as a range fault.
    EXPECT_TRUE(broken("<out>2397</out>", "<out>2398</out>"));
    EXPECT_TRUE(
        broken("<masterclipid>masterclip-0a1b2c3d-0000-4000-8000-000000000003</masterclipid>\n                <file",
               "<masterclipid>masterclip-x</masterclipid>\n                <file"));
    // Pins the file element that comes right before a sourcetrack, then gives it a different path.
    EXPECT_TRUE(
        broken("<pathurl>file://localhost/media/shoot/B002.mov</pathurl>\n                </file>\n                "
               "<sourcetrack>",
               "<pathurl>file://localhost/media/shoot/other.mov</pathurl>\n                </file>\n                "
               "<sourcetrack>"));
}

// Nothing is validated, but nothing may crash or leave the document ill-formed either.
TEST(fcp7_write, survives_degenerate_numbers) {
    // Each edit plants a different bad value: a NaN start, a huge duration, a huge negative start,
    // a 0/0 clip rate and zero channels.
    Timeline t = testing::two_cameras_and_recorder();
    t.tracks[0].clips[0].start_s = std::nan("");
    t.tracks[0].clips[1].duration_s = 1e300;
    t.tracks[1].clips[0].start_s = -1e300;
    t.tracks[1].clips[0].fps = std::pair{0u, 0u};
    t.tracks[2].clips[0].channels = 0;
    // Timeline rates cover a zero numerator, a zero denominator and both zero, with 30000/1001 as
    // a normal rate for comparison.
    for (const auto& [num, den] :
         std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {0, 1}, {1, 0}, {30000, 1001}}) {
        t.fps_num = num;
        t.fps_den = den;
        // All options are on so that every optional code path meets the bad numbers.
        const std::string doc = fcp7::write(t, {true, true, true});
        // Only well-formedness is required here; structure and values are not checked.
        EXPECT_EQ(testing::xmllint(doc, "--noout", "degenerate").status, 0) << num << "/" << den;
    }
}

TEST(fcp7_write, matches_the_golden_file) {
    const std::string doc = fcp7::write(testing::two_cameras_and_recorder(), {true, false, true});
    testing::expect_golden(doc, "two_cameras.fcp7.xml");
}

TEST(fcp7_write, empty_timeline_has_one_empty_sequence) {
    Timeline t;
    t.name = "Empty";
    const auto c = write_checked(t, {}, "empty_seq");
    const Node* project = c.root->first("xmeml")->first("project");
    EXPECT_EQ(project->child_text("name"), "Empty");
    EXPECT_TRUE(project->first("children")->all("bin").empty());
    const auto seqs = sequences(*c.root);
    ASSERT_EQ(seqs.size(), 1u);
    // A sequence with no clips still reports a duration of one.
    EXPECT_EQ(seqs[0]->child_text("duration"), "1");
    EXPECT_TRUE(tracks_of(*seqs[0], "video").empty());
    EXPECT_TRUE(tracks_of(*seqs[0], "audio").empty());
    // 36 characters is the textual UUID layout 8-4-4-4-12 with its hyphens.
    EXPECT_EQ(seqs[0]->child_text("uuid").size(), 36u);
}

// Video track (1-based) of each clip, by clip name.
std::map<std::string, std::size_t> video_track_of(const Node& seq) {
    std::map<std::string, std::size_t> out;
    const auto tracks = tracks_of(seq, "video");
    for (std::size_t t = 0; t < tracks.size(); ++t)
        for (const Node* item : tracks[t]) out[item->child_text("name")] = t + 1;
    return out;
}

TEST(fcp7_write, packs_video_into_the_fewest_tracks_longest_first) {
    Timeline apart;
    // a runs from 0 to 10 s and b from 10 to 20 s. They touch without overlapping, so both land on
    // track 1 even though they come from different input tracks.
    apart.tracks = {Track{"A", {testing::video_clip("a", "a.mov", 0, 10)}},
                    Track{"B", {testing::video_clip("b", "b.mov", 10, 10)}}};
    const auto c1 = write_checked(apart, {}, "apart");
    EXPECT_EQ(video_track_of(*sequences(*c1.root)[0]),
              (std::map<std::string, std::size_t>{{"a.mov", 1}, {"b.mov", 1}}));

    Timeline overlapping;
    // The clips span 0–10 s, 1–31 s and 2–22 s, so every pair overlaps and three tracks are
    // needed. Longest first gives the 30 s clip track 1, the 20 s clip track 2 and the 10 s clip
    // track 3, whatever the input order.
    overlapping.tracks = {Track{"A", {testing::video_clip("a", "10s.mov", 0, 10)}},
                          Track{"B", {testing::video_clip("b", "30s.mov", 1, 30)}},
                          Track{"C", {testing::video_clip("c", "20s.mov", 2, 20)}}};
    const auto c2 = write_checked(overlapping, {}, "overlap");
    EXPECT_EQ(video_track_of(*sequences(*c2.root)[0]),
              (std::map<std::string, std::size_t>{{"10s.mov", 3}, {"30s.mov", 1}, {"20s.mov", 2}}));
}

TEST(fcp7_write, stereo_recorder_gets_a_track_pair_and_mono_a_single_track) {
    Timeline t;
    t.tracks = {Track{"R", {testing::audio_clip("s", "stereo.wav", 0, 30, 2)}},
                Track{"M", {testing::audio_clip("m", "mono.wav", 5, 10, 1)}}};
    const auto c = write_checked(t, {}, "recorders");
    const Node* audio = sequences(*c.root)[0]->first("media")->first("audio");
    const auto tracks = audio->all("track");
    // Two tracks form the exploded stereo pair, with indices 0 and 1 of a total of 2. The third,
    // for the mono clip, carries no attributes.
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[0]->attrs.at("currentExplodedTrackIndex"), "0");
    EXPECT_EQ(tracks[1]->attrs.at("currentExplodedTrackIndex"), "1");
    EXPECT_EQ(tracks[1]->attrs.at("totalExplodedTrackCount"), "2");
    EXPECT_TRUE(tracks[2]->attrs.empty());
    EXPECT_EQ(tracks[0]->first("clipitem")->attrs.at("premiereChannelType"), "stereo");
    EXPECT_EQ(tracks[2]->first("clipitem")->attrs.at("premiereChannelType"), "mono");
    EXPECT_EQ(tracks[2]->first("clipitem")->child_text("name"), "mono.wav");
    EXPECT_EQ(tracks[2]->first("clipitem")->first("file")->first("media")->first("audio")->child_text("layout"),
              "mono");

    // Six channels are placed as a stereo pair; the file still declares all six.
    Timeline six;
    six.tracks = {Track{"R", {testing::audio_clip("p", "poly.wav", 0, 30, 6)}}};
    const auto c6 = write_checked(six, {}, "poly");
    const auto six_tracks = tracks_of(*sequences(*c6.root)[0], "audio");
    ASSERT_EQ(six_tracks.size(), 2u);
    // Item ids follow clipitem-<clip id>-<sequence number>-<part>; a2 is the second track of the
    // pair.
    EXPECT_EQ(six_tracks[1][0]->attrs.at("id"), "clipitem-p-1-a2");
    EXPECT_EQ(six_tracks[1][0]->first("file")->first("media")->first("audio")->child_text("channelcount"), "6");
}

TEST(fcp7_write, links_group_a_clips_picture_and_sound) {
    Timeline t;
    // Starting at 100 s keeps the silent clip clear of the sounded one on the same track.
    Clip silent = testing::video_clip("v2", "silent.mov", 100, 5);
    silent.has_audio = false;
    t.tracks = {Track{"A", {testing::video_clip("v1", "sound.mov", 0, 5), silent}},
                Track{"R", {testing::audio_clip("m", "mono.wav", 0, 5, 1)}}};
    const auto c = write_checked(t, {}, "links");
    std::map<std::string, std::size_t> links;
    // Counts the link children of each clipitem, keyed by item id.
    for (const Node* item : sequences(*c.root)[0]->descendants("clipitem"))
        links[item->attrs.at("id")] = item->all("link").size();
    // A clip with sound yields three items (v, a1, a2), each holding three links, one per item of
    // the group. The silent video and the recorder alone have none.
    EXPECT_EQ(links, (std::map<std::string, std::size_t>{{"clipitem-v1-1-v", 3},
                                                         {"clipitem-v1-1-a1", 3},
                                                         {"clipitem-v1-1-a2", 3},
                                                         {"clipitem-v2-1-v", 0},
                                                         {"clipitem-m-1-a1", 0}}));
}

TEST(fcp7_write, zero_duration_clip_lasts_one_frame) {
    Timeline t;
    t.fps_num = 25;
    t.fps_den = 1;
    // 2.0 s at 25 fps is frame 50. The zero duration is written as one frame, so end is 51 and out
    // is 1.
    t.tracks = {Track{"R", {testing::audio_clip("z", "z.wav", 2.0, 0.0, 1)}}};
    const auto c = write_checked(t, {}, "zero");
    const Node* item = sequences(*c.root)[0]->descendants("clipitem")[0];
    EXPECT_EQ(num(*item, "start"), 50);
    EXPECT_EQ(num(*item, "end"), 51);
    EXPECT_EQ(num(*item, "in"), 0);
    EXPECT_EQ(num(*item, "out"), 1);
}

// Timeline ranges of one track's clipitems, in order: (start, end).
std::vector<std::pair<long long, long long>> ranges_of(const std::vector<const Node*>& track) {
    std::vector<std::pair<long long, long long>> out;
    for (const Node* item : track) out.emplace_back(num(*item, "start"), num(*item, "end"));
    return out;
}

// Problems of a sequence: clipitems of one track that overlap, and out points past the media.
std::vector<std::string> overlap_and_media_problems(const Node& seq, const Timeline& t) {
    // f is the timeline rate in frames per second, and media lengths are converted at this rate.
    const double f = static_cast<double>(t.fps_num) / t.fps_den;
    std::map<std::string, long long> media;  // clip name -> whole frames of its media
    for (const Track& track : t.tracks)
        for (const Clip& c : track.clips) media[c.name] = testing::media_frames(c, f);
    std::vector<std::string> problems;
    for (const char* kind : {"video", "audio"}) {
        for (const auto& track : tracks_of(seq, kind)) {
            const auto ranges = ranges_of(track);
            // Compares each clip's end with the start of the next. i + 1 < size also covers tracks
            // with zero clips or one clip.
            for (std::size_t i = 0; i + 1 < ranges.size(); ++i)
                if (ranges[i].second > ranges[i + 1].first)
                    problems.push_back(fmt::format("{} overlaps the next clip by {} frames", track[i]->attrs.at("id"),
                                                   ranges[i].second - ranges[i + 1].first));
            // An out point beyond the media's whole-frame count is reported. For example, out 388
            // against 387 frames of media is a problem, and out 387 is not.
            for (const Node* item : track)
                if (num(*item, "out") > media.at(item->child_text("name")))
                    problems.push_back(fmt::format("{} plays {} frames of {}", item->attrs.at("id"), num(*item, "out"),
                                                   media.at(item->child_text("name"))));
        }
    }
    return problems;
}

TEST(fcp7_write, back_to_back_chapters_share_one_track_and_meet_on_a_frame) {
    for (const auto& k : testing::chapter_cases()) {
        // Labels any failure with the case's rate and start time, since the loop runs many cases.
        SCOPED_TRACE(fmt::format("{}/{} from {}", k.fps_num, k.fps_den, k.start_s));
        Timeline t;
        t.fps_num = k.fps_num;
        t.fps_den = k.fps_den;
        t.tracks = {testing::chapters(k.start_s, k.durations_s)};
        const auto c = write_checked(t, {}, "chapters");
        const Node& seq = *sequences(*c.root)[0];
        const auto video = tracks_of(seq, "video");
        const auto audio = tracks_of(seq, "audio");
        ASSERT_EQ(video.size(), 1u);
        // A stereo source gives exactly one pair of audio tracks.
        ASSERT_EQ(audio.size(), 2u);  // one stereo pair
        for (const auto& track : {video[0], audio[0], audio[1]}) {
            const auto ranges = ranges_of(track);
            ASSERT_EQ(ranges.size(), k.durations_s.size());
            // Equality means each chapter ends on the very frame where the next begins, with no
            // gap and no overlap.
            for (std::size_t i = 0; i + 1 < ranges.size(); ++i) EXPECT_EQ(ranges[i].second, ranges[i + 1].first) << i;
        }
        EXPECT_EQ(overlap_and_media_problems(seq, t), std::vector<std::string>{});
    }
}

// Random back-to-back chapters beside a recorder, with and without the replaced-audio sequence.
TEST(fcp7_write, random_chapters_never_overlap_or_pass_their_media) {
    // A fixed seed makes the 200 rounds repeat identically from run to run.
    std::mt19937 rng(20261213);
    for (int round = 0; round < 200; ++round) {
        const Timeline t = testing::random_chapters(rng, round);
        // Only the replaced-audio sequence is enabled, so the checks below cover both the main and
        // the replaced sequence.
        const std::string doc = fcp7::write(t, {false, false, true});
        EXPECT_EQ(structural_problems(doc), std::vector<std::string>{}) << round;
        const auto root = testing::parse(doc);
        const auto seqs = sequences(*root);
        for (const Node* seq : seqs) {
            // Chapters must stay on a single video track in every sequence, including the replaced
            // one.
            EXPECT_EQ(tracks_of(*seq, "video").size(), 1u) << round;
            EXPECT_EQ(overlap_and_media_problems(*seq, t), std::vector<std::string>{}) << round;
        }
    }
}

// The clip ends on the last whole frame of its media, not half a frame past it.
TEST(fcp7_write, out_point_stays_inside_the_media) {
    const auto c = write_checked(testing::half_frame_past_the_media(), {}, "media_end");
    for (const Node* item : sequences(*c.root)[0]->descendants("clipitem")) {
        // Every clipitem, picture and sound alike, must stop on frame 387 of its media.
        EXPECT_EQ(num(*item, "out"), 387) << item->attrs.at("id");
        EXPECT_EQ(num(*item, "end"), 387) << item->attrs.at("id");
    }
}

TEST(fcp7_write, ntsc_rates_and_drop_frame_timecode) {
    const auto c = write_checked(testing::uhd(), {}, "ntsc");
    for (const Node* rate : c.root->descendants("rate")) {
        // Every rate element in the document, not just the sequence's, must be NTSC with timebase
        // 30.
        EXPECT_EQ(rate->child_text("ntsc"), "TRUE");
        EXPECT_EQ(rate->child_text("timebase"), "30");
    }
    const Node* tc = c.root->descendants("timecode")[0];
    EXPECT_EQ(tc->child_text("string"), "01:00:00;00");
    // 107892 is one hour at 30 fps drop-frame: 108000 frames minus 2 dropped in each of the 54
    // minutes not divisible by ten. The semicolon in the string and DF mark drop-frame.
    EXPECT_EQ(tc->child_text("frame"), "107892");
    EXPECT_EQ(tc->child_text("displayformat"), "DF");
}

TEST(fcp7_write, timecode_rate_is_the_timecodes_own) {
    struct Case {
        std::pair<std::uint32_t, std::uint32_t> clip_fps;
        SourceTc tc;
        std::string ntsc;
        std::string timebase;
    };
    // In each case the timecode's rate, not the clip's frame rate, sets the timebase. A 50p clip
    // with 25 fps timecode gets timebase 25, and 59.94p with 30 fps drop-frame gets 30.
    const std::vector<Case> cases{
        {{50, 1}, {90000, 25, false}, "FALSE", "25"},        // 50p, 25 fps timecode
        {{60000, 1001}, {107892, 30, true}, "TRUE", "30"},   // 59.94p, 30 fps drop-frame
        {{30000, 1001}, {108000, 30, false}, "TRUE", "30"},  // 29.97p, non-drop
        {{24, 1}, {86400, 24, false}, "FALSE", "24"},
    };
    for (const Case& k : cases) {
        Timeline t;
        Clip v = testing::video_clip("v", "v.mov", 0, 1);
        v.fps = k.clip_fps;
        v.source_tc = k.tc;
        t.tracks = {Track{"A", {v}}};
        const auto c = write_checked(t, {}, "tcrate");
        const Node* rate = c.root->descendants("timecode")[0]->first("rate");
        EXPECT_EQ(rate->child_text("ntsc"), k.ntsc) << k.clip_fps.first;
        EXPECT_EQ(rate->child_text("timebase"), k.timebase) << k.clip_fps.first;
    }
}

TEST(fcp7_write, moves_unsynced_clips_behind_everything) {
    Timeline t;
    Clip u1 = testing::video_clip("u1", "u1.mov", 3, 10);
    u1.unsynced = true;
    Clip u2 = testing::audio_clip("u2", "u2.wav", 0, 5, 1);
    u2.unsynced = true;
    t.fps_num = 25;
    t.fps_den = 1;
    // s sits at 50–100 s. The unsynced u1 (3–13 s) and u2 (0–5 s) start inside that span and must
    // be moved.
    t.tracks = {Track{"A", {testing::video_clip("s", "s.mov", 50, 50), u1}}, Track{"R", {u2}}};
    const auto c = write_checked(t, {false, true, false}, "to_end");
    std::map<std::string, long long> starts;
    for (const Node* item : sequences(*c.root)[0]->descendants("clipitem"))
        starts[item->child_text("name")] = num(*item, "start");
    // s keeps its start, 50 s × 25 = 1250. u1 is placed at 102 s, after s ends at 100 s, and u2 at
    // 113 s, after u1 ends at 112 s; both are multiplied by 25 for frames.
    EXPECT_EQ(starts, (std::map<std::string, long long>{{"s.mov", 1250}, {"u1.mov", 102 * 25}, {"u2.wav", 113 * 25}}));
}

TEST(fcp7_write, replaced_audio_sequence_carries_the_recorder_sound) {
    Timeline t;
    t.fps_num = 25;
    t.fps_den = 1;
    // The recorder runs from 10 s to 110 s. found (20–30 s) points its audio_path at it and lies
    // wholly inside it.
    Clip rec = testing::audio_clip("r", "rec.wav", 10, 100, 2);
    Clip found = testing::video_clip("v1", "found.mov", 20, 10);
    found.audio_path = rec.path;
    // barely starts 0.0005 s before the recorder ends, far less than one 0.04 s frame.
    Clip barely = testing::video_clip("v2", "barely.mov", 109.9995, 10);
    barely.audio_path = rec.path;
    t.tracks = {Track{"A", {found, barely}}, Track{"R", {rec}}};
    const auto c = write_checked(t, {false, false, true}, "replaced");
    const auto seqs = sequences(*c.root);
    // With the third option set there are two sequences, and the second holds the replaced audio.
    ASSERT_EQ(seqs.size(), 2u);
    EXPECT_EQ(seqs[1]->child_text("name"), " replaced");
    std::map<std::string, const Node*> items;
    for (const Node* item : seqs[1]->descendants("clipitem")) items[item->attrs.at("id")] = item;
    // Only video clips appear; the found recorder replaces the sound of its clip over the overlap.
    EXPECT_FALSE(items.contains("clipitem-r-2-a1"));
    ASSERT_TRUE(items.contains("clipitem-v1-2-a2"));
    const Node* a1 = items.at("clipitem-v1-2-a1");
    EXPECT_EQ(a1->child_text("name"), "rec.wav");
    EXPECT_EQ(a1->child_text("masterclipid"), "masterclip-r");
    // Over the overlap the sound comes from rec.wav: start 20 s = 500 frames, end 30 s = 750
    // frames, and in point 20 − 10 = 10 s into the recording = 250 frames.
    EXPECT_EQ(num(*a1, "start"), 500);
    EXPECT_EQ(num(*a1, "end"), 750);
    EXPECT_EQ(num(*a1, "in"), 250);
    // Picture and replaced sound come from different files, so neither item links to the other.
    EXPECT_TRUE(a1->all("link").empty());
    EXPECT_TRUE(items.at("clipitem-v1-2-v")->all("link").empty());
    // An overlap of 0.0005 s is not enough: the clip keeps its own sound and links.
    EXPECT_EQ(items.at("clipitem-v2-2-a1")->child_text("name"), "barely.mov");
    EXPECT_EQ(items.at("clipitem-v2-2-a1")->all("link").size(), 3u);
}

TEST(fcp7_write, repeated_clip_id_gives_one_master_clip) {
    Timeline t;
    const Clip c = testing::audio_clip("same", "x.wav", 0, 5, 1);
    Clip again = c;
    again.start_s = 10;
    t.tracks = {Track{"R", {c, again}}};
    // Written without checks because only the count of master clip elements matters here.
    const std::string doc = fcp7::write(t, {});
    // Two placements of the clip id "same" must share a single clip element.
    EXPECT_EQ(testing::parse(doc)->descendants("clip").size(), 1u);
}

TEST(fcp7_write, labels_unsynced_and_clock_placed_clips) {
    const auto c = write_checked(testing::two_cameras_and_recorder(), {true, false, false}, "labels");
    // Collects the label2 text of every clipitem per file name, so a one-element set shows that
    // all items of that clip agree. An item without labels adds an empty entry.
    std::map<std::string, std::set<std::string>> labels;  // clip name -> labels of its clipitems
    for (const Node* item : sequences(*c.root)[0]->descendants("clipitem")) {
        const Node* l = item->first("labels");
        labels[item->child_text("name")].insert(l ? l->child_text("label2") : "");
    }
    EXPECT_EQ(labels.at("B002.mov"), std::set<std::string>{"Rose"});
    EXPECT_EQ(labels.at("A002.mov"), std::set<std::string>{"Mango"});
    EXPECT_EQ(labels.at("A001.mov"), std::set<std::string>{""});
    const auto plain = write_checked(testing::two_cameras_and_recorder(), {}, "no_labels");
    // Without the first option, no labels element is written anywhere.
    EXPECT_TRUE(plain.root->descendants("labels").empty());
}

TEST(fcp7_write, sequence_uuid_depends_on_name_project_and_sequence) {
    // Writes an empty timeline with the given name and project id, optionally with the replaced
    // sequence, and returns the uuid of sequence number seq.
    const auto uuid = [](std::string name, std::string project, bool replaced, std::size_t seq) {
        Timeline t;
        t.name = std::move(name);
        t.project_id = std::move(project);
        return sequences(*testing::parse(fcp7::write(t, {false, false, replaced})))[seq]->child_text("uuid");
    };
    const std::string a = uuid("Untitled", "11111111-1111-4111-8111-111111111111", true, 0);
    EXPECT_EQ(a.size(), 36u);
    // In the 8-4-4-4-12 layout, position 14 is the version digit and position 19 the variant
    // digit; this input is expected to give '4' and 'a'.
    EXPECT_EQ(a[8], '-');
    EXPECT_EQ(a[14], '4');
    EXPECT_EQ(a[19], 'a');
    // The uuid is deterministic: writing the replaced sequence as well does not change the first
    // sequence's uuid.
    EXPECT_EQ(a, uuid("Untitled", "11111111-1111-4111-8111-111111111111", false, 0));
    EXPECT_NE(a, uuid("Untitled", "22222222-2222-4222-8222-222222222222", false, 0));
    // The replaced sequence gets a uuid different from the main one in the same document.
    EXPECT_NE(a, uuid("Untitled", "11111111-1111-4111-8111-111111111111", true, 1));
    EXPECT_NE(a, uuid("Other", "11111111-1111-4111-8111-111111111111", false, 0));
}

TEST(fcp7_write, escapes_names_and_urls) {
    const Timeline t = testing::awkward_names();
    const auto c = write_checked(t, {}, "escaping");
    // Names are compared after parsing, so whatever escaping the writer uses must decode back to
    // the original text.
    EXPECT_EQ(c.root->first("xmeml")->first("project")->child_text("name"), t.name);
    const Node* file = c.root->descendants("file")[0];
    EXPECT_EQ(file->child_text("name"), t.tracks[0].clips[0].name);
    // Spaces, angle brackets, double quotes and non-ASCII UTF-8 bytes are percent-encoded, while &
    // and ' stay literal. The XML parse has already removed any entity escaping of those two.
    EXPECT_EQ(file->child_text("pathurl"),
              "file://localhost/Volumes/Card%20A/D%C3%ADa%201/clip%20%3C1%3E%20&%20%222%22%20'%C3%A9'.mov");
}

}  // namespace
}  // namespace nle_xml
