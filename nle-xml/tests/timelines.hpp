// Test timelines: small shoots that cover the shapes the writers must handle.
#pragma once

#include <cmath>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "nle_xml/timeline.hpp"

namespace nle_xml::testing {

inline Clip video_clip(std::string id, std::string name, double start_s, double duration_s) {
    Clip c;
    c.id = std::move(id);
    c.name = name;
    c.path = "/media/shoot/" + name;
    c.start_s = start_s;
    c.duration_s = duration_s;
    c.is_video = true;
    c.has_audio = true;
    c.channels = 2;
    c.sample_rate = 48000;
    c.width = 1920;
    c.height = 1080;
    c.fps = std::pair{30000u, 1001u};
    return c;
}

inline Clip audio_clip(std::string id, std::string name, double start_s, double duration_s, std::uint32_t channels) {
    Clip c;
    c.id = std::move(id);
    c.name = name;
    c.path = "/media/recorder/" + name;
    c.start_s = start_s;
    c.duration_s = duration_s;
    c.has_audio = true;
    c.channels = channels;
    c.sample_rate = 48000;
    return c;
}

// Two cameras and a stereo recorder at 29.97, one camera clip unsynced, one placed by clock.
inline Timeline two_cameras_and_recorder() {
    Timeline t;
    t.name = "Wedding";
    t.project_id = "5b0f3c1e-8a7d-4e55-9b1a-2f6c0d9e4a11";
    t.fps_num = 30000;
    t.fps_den = 1001;
    Track a{"Cam A", {}};
    a.clips.push_back(video_clip("0a1b2c3d-0000-4000-8000-000000000001", "A001.mov", 2.0, 60.0));
    a.clips.push_back(video_clip("0a1b2c3d-0000-4000-8000-000000000002", "A002.mov", 75.5, 30.0));
    a.clips.back().by_clock = true;
    Track b{"Cam B", {}};
    b.clips.push_back(video_clip("0a1b2c3d-0000-4000-8000-000000000003", "B001.mov", 10.25, 80.0));
    b.clips.push_back(video_clip("0a1b2c3d-0000-4000-8000-000000000004", "B002.mov", 95.0, 12.0));
    b.clips.back().unsynced = true;
    Track rec{"Zoom", {}};
    rec.clips.push_back(audio_clip("0a1b2c3d-0000-4000-8000-000000000005", "ZOOM0001.WAV", 0.0, 120.0, 2));
    for (Clip& c : a.clips) c.audio_path = rec.clips[0].path;
    t.tracks = {a, b, rec};
    return t;
}

// 25 fps: a camera with a 01:00:00:00 timecode and a broadcast WAV with a time reference.
inline Timeline pal_with_timecode() {
    Timeline t;
    t.name = "Interview";
    t.project_id = "9c2d7e10-1111-4aaa-8bbb-123456789abc";
    t.fps_num = 25;
    t.fps_den = 1;
    Clip cam = video_clip("c0000000-0000-4000-8000-000000000001", "C0001.MXF", 0.0, 40.0);
    cam.fps = std::pair{25u, 1u};
    cam.source_tc = SourceTc{90000, 25, false};
    Clip bwf = audio_clip("c0000000-0000-4000-8000-000000000002", "T001.WAV", 1.5, 50.0, 1);
    bwf.time_reference = 172800000;
    bwf.time_reference_rate = 48000;
    t.tracks = {Track{"FX6", {cam}}, Track{"Sound Devices", {bwf}}};
    return t;
}

// UHD 29.97 with a drop-frame timecode.
inline Timeline uhd() {
    Timeline t;
    t.name = "Concert UHD";
    t.project_id = "0d9e8f7a-2222-4ccc-8ddd-abcdefabcdef";
    t.fps_num = 30000;
    t.fps_den = 1001;
    t.width = 3840;
    t.height = 2160;
    Clip cam = video_clip("d0000000-0000-4000-8000-000000000001", "GH010001.MP4", 0.0, 20.0);
    cam.width = 3840;
    cam.height = 2160;
    cam.source_tc = SourceTc{107892, 30, true};
    t.tracks = {Track{"GoPro", {cam}}};
    return t;
}

// Names with markup characters and non-ASCII letters, in tracks that sanitise alike.
inline Timeline awkward_names() {
    Timeline t;
    t.name = "Tom & Jerry's <\"Día\"> Ærøskøbing";
    t.project_id = "e0000000-3333-4eee-8fff-000000000000";
    Clip v = video_clip("e0000000-0000-4000-8000-000000000001", "clip <1> & \"2\" 'é'.mov", 0.0, 5.0);
    v.path = "/Volumes/Card A/Día 1/clip <1> & \"2\" 'é'.mov";
    Clip w = audio_clip("e0000000-0000-4000-8000-000000000002", "Straße № 7.wav", 1.0, 5.0, 2);
    t.tracks = {Track{"Cam A", {v}}, Track{"Cam A ·2", {w}}, Track{"Cam A ·2", {}}};
    return t;
}

// One camera's back-to-back chapters: each begins exactly where the previous one ends.
inline Track chapters(double start_s, const std::vector<double>& durations_s) {
    Track t{"GoPro", {}};
    for (std::size_t i = 0; i < durations_s.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        t.clips.push_back(video_clip("ch" + n, "GX0" + n + "0001.MP4", start_s, durations_s[i]));
        start_s += durations_s[i];
    }
    return t;
}

// Chapter cases whose rounded start plus rounded length would reach one frame into the next.
// (Where the end rounds up past what the media holds, the media wins and a one-frame gap stays.)
struct ChapterCase {
    std::uint32_t fps_num;
    std::uint32_t fps_den;
    double start_s;
    std::vector<double> durations_s;
};
inline std::vector<ChapterCase> chapter_cases() {
    // Camera chapters last whole frames of the camera's 29.97 rate: n x 1001/30000 s.
    const auto frames = [](int n) { return n * 1001 / 30000.0; };
    return {{25, 1, 0.02, {2.02, 2.0}},
            {25, 1, 11.42, {frames(215), frames(135), frames(222)}},
            {30000, 1001, 11.6, {5.11, 8.56, 9.5}},
            {24000, 1001, 18.67, {frames(461), frames(70), frames(109)}}};
}

// A random shoot: three back-to-back chapters of one camera whose sound belongs to a recorder
// clip placed at random; the rate cycles through the common ones with `round`.
inline Timeline random_chapters(std::mt19937& rng, int round) {
    const std::pair<std::uint32_t, std::uint32_t> rates[] = {
        {25, 1}, {30000, 1001}, {24000, 1001}, {30, 1}, {60000, 1001}};
    Timeline t;
    std::tie(t.fps_num, t.fps_den) = rates[static_cast<std::size_t>(round) % std::size(rates)];
    std::uniform_real_distribution<double> start(0.0, 50.0);
    std::uniform_real_distribution<double> length(0.5, 20.0);
    t.tracks = {chapters(start(rng), {length(rng), length(rng), length(rng)}),
                Track{"Zoom", {audio_clip("rec", "ZOOM0001.WAV", start(rng), length(rng) * 3, 2)}}};
    for (Clip& c : t.tracks[0].clips) c.audio_path = t.tracks[1].clips[0].path;
    return t;
}

// A 15.5 s clip of 30 fps media on a 25 fps timeline: 387.5 frames, of which 387 are whole.
inline Timeline half_frame_past_the_media() {
    Timeline t;
    t.fps_num = 25;
    t.fps_den = 1;
    Clip v = video_clip("v", "v.mov", 0.0, 15.5);
    v.fps = std::pair{30u, 1u};
    t.tracks = {Track{"A", {v}}};
    return t;
}

// Whole frames a clip's media holds at `fps` (the most any out point may reach).
inline long long media_frames(const Clip& c, double fps) {
    return static_cast<long long>(std::floor(c.duration_s * fps + 1e-6));
}

}  // namespace nle_xml::testing
