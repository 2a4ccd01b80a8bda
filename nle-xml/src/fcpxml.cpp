#include "nle_xml/fcpxml.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "frames.hpp"
#include "xml_emitter.hpp"

namespace nle_xml::fcpxml {
namespace {

using detail::XmlEmitter;

// Seconds as whole frames of the timeline rate; the product comes first, then the division.
struct Clock {
    std::uint32_t num;
    std::uint32_t den;

    std::int64_t frames(double seconds) const {
        return detail::round_i64(seconds * static_cast<double>(num) / static_cast<double>(den));
    }
    // "0s", or frames as rational seconds "{frames × den}/{num}s".
    std::string text_of_frames(std::int64_t frames) const {
        if (frames == 0) return "0s";
        return fmt::format("{}/{}s", static_cast<__int128>(frames) * den, num);
    }
    std::string text(double seconds) const { return text_of_frames(frames(seconds)); }
    double exact(double seconds) const { return seconds * static_cast<double>(num) / static_cast<double>(den); }
    // A clip's length in frames: to the frame its end time rounds to, within its media.
    std::int64_t clip_length(const Clip& c) const {
        return detail::clip_frames(exact(c.start_s), exact(c.start_s + c.duration_s), exact(c.duration_s));
    }
};

// "2997" for 30000/1001, "25" for 25/1: two decimals, trailing zeros and dots dropped.
std::string rate_name(double fps) {
    std::string s = fmt::format("{:.2f}", fps);
    while (!s.empty() && s.back() == '0') s.pop_back();
    while (!s.empty() && s.back() == '.') s.pop_back();
    std::erase(s, '.');
    return s;
}

// The editor knows HD formats by their line count alone and every other size by width x height.
std::string format_name(const Timeline& t, double fps) {
    const std::string rate = rate_name(fps);
    if ((t.width == 1920 && t.height == 1080) || (t.width == 1280 && t.height == 720))
        return fmt::format("FFVideoFormat{}p{}", t.height, rate);
    return fmt::format("FFVideoFormat{}x{}p{}", t.width, t.height, rate);
}

// The sequence audio rate as one of the values the format allows: the nearest one (ties go
// up), 48k when the rate is unknown.
std::string_view audio_rate_text(std::uint32_t rate_hz) {
    struct Allowed {
        std::uint32_t hz;
        std::string_view text;
    };
    static constexpr std::array<Allowed, 7> allowed{{{32000, "32k"},
                                                     {44100, "44.1k"},
                                                     {48000, "48k"},
                                                     {88200, "88.2k"},
                                                     {96000, "96k"},
                                                     {176400, "176.4k"},
                                                     {192000, "192k"}}};
    if (rate_hz == 0) return "48k";
    const Allowed* best = &allowed[0];
    for (const Allowed& a : allowed) {
        const auto d = std::llabs(static_cast<long long>(a.hz) - rate_hz);
        const auto best_d = std::llabs(static_cast<long long>(best->hz) - rate_hz);
        if (d <= best_d) best = &a;
    }
    return best->text;
}

// Where the clip's first frame sits in its source media.
std::string asset_start(const Clip& c) {
    if (c.source_tc) {
        if (c.source_tc->frames == 0) return "0s";
        // The frame count is at the timecode's own rate, not the picture rate.
        const auto [num, den] = detail::timecode_rate(*c.source_tc, c.fps);
        return fmt::format("{}/{}s", static_cast<__int128>(c.source_tc->frames) * den, num);
    }
    if (c.time_reference && *c.time_reference != 0 && c.time_reference_rate != 0)
        return fmt::format("{}/{}s", *c.time_reference, c.time_reference_rate);
    return "0s";
}

struct Asset {
    std::string id;
    const Clip* clip;
    std::string start;  // asset start text
};

void asset_block(XmlEmitter& xml, const Asset& a, const Clock& clock) {
    const Clip& c = *a.clip;
    const auto asset = xml.element("asset",
                                   "id=\"{}\" name=\"{}\" start=\"{}\" duration=\"{}\" hasVideo=\"{}\" hasAudio=\"{}\" "
                                   "audioSources=\"1\" audioChannels=\"{}\" audioRate=\"{}\"{}",
                                   a.id, escape_attribute(c.name), a.start, clock.text(c.duration_s),
                                   c.is_video ? 1 : 0, c.has_audio ? 1 : 0, std::max<std::uint32_t>(c.channels, 1),
                                   c.sample_rate, c.is_video ? " format=\"r1\"" : "");
    xml.empty("media-rep", "kind=\"original-media\" src=\"{}\"", escape_attribute(file_url_keeping(c.path, {})));
}

// Angle ids from track names; repeats (two "DCIM" tracks, or names that sanitise alike) get
// "-2", "-3", ... so that no two angles share an id.
std::vector<std::string> angle_ids(const std::vector<Track>& tracks) {
    std::map<std::string, int> seen;
    std::vector<std::string> ids;
    ids.reserve(tracks.size());
    for (const Track& t : tracks) {
        std::string base = sanitize_alnum(t.name);
        const int n = ++seen[base];
        ids.push_back(n == 1 ? "angle-" + base : fmt::format("angle-{}-{}", base, n));
    }
    return ids;
}

void multicam_block(XmlEmitter& xml, const Timeline& t, const std::vector<Asset>& assets, std::size_t mc_number,
                    const Clock& clock) {
    const auto media = xml.element("media", "id=\"r{}\" name=\"{} mc\"", mc_number, escape_attribute(t.name));
    const auto multicam = xml.element("multicam", "format=\"r1\" tcStart=\"0s\"");
    const std::vector<std::string> ids = angle_ids(t.tracks);
    std::size_t asset_index = 0;
    for (std::size_t ti = 0; ti < t.tracks.size(); ++ti) {
        const auto angle =
            xml.element("mc-angle", "name=\"{}\" angleID=\"{}\"", escape_attribute(t.tracks[ti].name), ids[ti]);
        // Laid out in whole frames so that the serial sum of gaps and clips lands each clip on
        // its own frame offset.
        std::int64_t cursor = 0;
        const std::vector<Clip>& clips = t.tracks[ti].clips;
        for (std::size_t ci = 0; ci < clips.size(); ++ci) {
            const Clip& c = clips[ci];
            const Asset& a = assets[asset_index++];
            const std::int64_t start = clock.frames(c.start_s);
            std::int64_t length = clock.clip_length(c);
            // A clip may begin a hair before the previous one ends (up to 0.0005 s) and so
            // round onto its last frame; an angle holds one clip per frame, so this one ends there.
            if (ci + 1 < clips.size()) {
                const std::int64_t next = clock.frames(clips[ci + 1].start_s);
                if (next < detail::add_sat(start, length))
                    length = std::max<std::int64_t>(detail::sub_sat(next, start), 0);
            }
            if (start > cursor) {
                xml.empty("gap", "name=\"Gap\" offset=\"{}\" duration=\"{}\"", clock.text_of_frames(cursor),
                          clock.text_of_frames(detail::sub_sat(start, cursor)));
            }
            xml.empty("asset-clip", "ref=\"{}\" name=\"{}\" offset=\"{}\" duration=\"{}\" start=\"{}\"{}", a.id,
                      escape_attribute(c.name), clock.text_of_frames(start), clock.text_of_frames(length), a.start,
                      c.is_video ? "" : " audioRole=\"dialogue\"");
            cursor = detail::add_sat(start, length);
        }
    }
}

}  // namespace

std::string write(const Timeline& timeline, Options options) {
    const Clock clock{timeline.fps_num, timeline.fps_den};
    const double f = static_cast<double>(timeline.fps_num) / static_cast<double>(timeline.fps_den);
    std::string out;
    out.reserve(16 * 1024);

    std::vector<Asset> assets;
    double max_end = 0.0;
    for (const Track& t : timeline.tracks) {
        for (const Clip& c : t.clips) {
            assets.push_back({fmt::format("r{}", assets.size() + 2), &c, asset_start(c)});
            max_end = std::fmax(max_end, c.start_s + c.duration_s);
        }
    }
    const std::size_t mc_number = assets.size() + 2;

    // Video above the spine (1, 2, ...), sound-only clips below it (-1, -2, ...).
    std::vector<std::size_t> video_items;
    std::vector<std::size_t> sound_items;
    for (std::size_t i = 0; i < assets.size(); ++i) (assets[i].clip->is_video ? video_items : sound_items).push_back(i);
    std::vector<long long> lanes(assets.size(), 0);
    const auto interval = [&](std::size_t i) { return plain_interval(*assets[i].clip, f); };
    LaneSet video_lanes;
    for (const auto& [i, lane] : pack_lanes(video_items, interval, video_lanes))
        lanes[i] = static_cast<long long>(lane) + 1;
    LaneSet sound_lanes;
    for (const auto& [i, lane] : pack_lanes(sound_items, interval, sound_lanes))
        lanes[i] = -(static_cast<long long>(lane) + 1);

    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE fcpxml>\n";
    {
        XmlEmitter xml(out);
        const auto root = xml.element("fcpxml", "version=\"1.10\"");
        {
            const auto resources = xml.element("resources");
            xml.empty("format",
                      "id=\"r1\" name=\"{}\" frameDuration=\"{}/{}s\" width=\"{}\" height=\"{}\" "
                      "colorSpace=\"1-1-1 (Rec. 709)\"",
                      format_name(timeline, f), timeline.fps_den, timeline.fps_num, timeline.width, timeline.height);
            for (const Asset& a : assets) asset_block(xml, a, clock);
            if (options.multicam) multicam_block(xml, timeline, assets, mc_number, clock);
        }
        const auto library = xml.element("library");
        const std::string name = escape_attribute(timeline.name);
        const auto event = xml.element("event", "name=\"{}\"", name);
        {
            const auto project = xml.element("project", "name=\"{}\"", name);
            const auto sequence = xml.element("sequence",
                                              "format=\"r1\" duration=\"{}\" tcStart=\"0s\" tcFormat=\"NDF\" "
                                              "audioLayout=\"stereo\" audioRate=\"{}\"",
                                              clock.text(max_end), audio_rate_text(timeline.sample_rate));
            const auto spine = xml.element("spine");
            const auto gap =
                xml.element("gap", "name=\"Gap\" offset=\"0s\" duration=\"{}\"", clock.text(std::fmax(max_end, 1.0)));
            for (std::size_t i = 0; i < assets.size(); ++i) {
                const Asset& a = assets[i];
                const Clip& c = *a.clip;
                xml.empty(
                    "asset-clip", "ref=\"{}\" lane=\"{}\" name=\"{}\" offset=\"{}\" duration=\"{}\" start=\"{}\"{}",
                    a.id, lanes[i], escape_attribute(c.name), clock.text(c.start_s),
                    clock.text_of_frames(clock.clip_length(c)), a.start, c.is_video ? "" : " audioRole=\"dialogue\"");
            }
        }
        if (options.multicam) {
            xml.empty("mc-clip", "ref=\"r{}\" name=\"{} mc\" offset=\"0s\" duration=\"{}\" start=\"0s\"", mc_number,
                      name, clock.text(max_end));
        }
    }
    return out;
}

}  // namespace nle_xml::fcpxml
