/*
 * Builds the row for a newly imported media file from its probe results, the owning track id and a
 * sort position.
 */
#include "quillet/clip_facts.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace quillet {

namespace {

// Video codecs the page's player can show.
constexpr std::array<std::string_view, 7> preview_codecs = {"h264", "hevc", "prores", "mpeg4", "mjpeg", "vp9", "av1"};
// The rate given to a video file whose probe found none.
constexpr std::pair<int64_t, int64_t> assumed_fps = {30000, 1001};

}  // namespace

db::NewClip probed_clip(std::string track_id, const std::filesystem::path& path, const media::Probe& p,
                        int64_t sort_order) {
    db::NewClip c;
    c.track_id = std::move(track_id);
    c.path = path;
    // Any video stream makes the clip Video even when audio is present too; only files without
    // video become Audio.
    c.kind = p.has_video ? ClipKind::Video : ClipKind::Audio;
    c.duration_s = p.duration_s;
    c.has_audio = p.has_audio;
    c.width = p.width;
    c.height = p.height;
    c.sample_rate = p.sample_rate;
    c.channels = p.channels;
    c.creation_time = p.creation_time;
    if (p.has_video) {
        if (p.fps) {
            c.fps = std::pair<int64_t, int64_t>(p.fps->first, p.fps->second);
        } else {
            // Only video gets a frame rate: a probe without one gets 30000/1001 (about 29.97 fps)
            // and is flagged as assumed.
            c.fps = assumed_fps;
            c.fps_assumed = true;
        }
    }
    // A preview needs video and an exact match of the codec name against the list.
    c.has_video_preview =
        p.has_video && std::find(preview_codecs.begin(), preview_codecs.end(), p.video_codec) != preview_codecs.end();
    c.sort_order = sort_order;
    return c;
}

}  // namespace quillet
