#include "nle_xml/fcp7.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "frames.hpp"
#include "xml_emitter.hpp"

namespace nle_xml::fcp7 {
namespace {

using detail::frame_of;
using detail::XmlEmitter;

constexpr std::string_view fcp7_url_keep = "!$&'()*+,;=@";
constexpr double min_overlap_s = 0.001;

// One clip as it appears in one sequence.
struct Placed {
    const Clip* clip = nullptr;                 // the timeline clip (the video clip when replaced)
    std::size_t track = 0;                      // index of the clip's timeline track
    std::uint64_t sequence = 1;                 // 1 main sequence, 2 replaced-audio sequence
    const Clip* audio_source = nullptr;         // recorder clip whose sound replaces the clip's own
    std::uint32_t channels = 0;                 // audio channels placed: 0, 1 or 2
    bool has_video = false;                     // a video clipitem is placed
    std::size_t video_track = 0;                // 1-based video track of the video clipitem
    std::size_t video_clip_index = 0;           // 1-based position in that track
    std::size_t audio_track = 0;                // 1-based audio track of channel 1 (channel 2 is next)
    std::vector<std::size_t> audio_clip_index;  // 1-based position per channel in its track
};

double ratio(std::uint64_t num, std::uint64_t den) {
    return static_cast<double>(num) / static_cast<double>(den);
}

// A clip's own rate when it is a video file that knows it, else the timeline's.
double media_rate(const Clip& clip, double timeline_fps) {
    if (clip.is_video && clip.fps) return ratio(clip.fps->first, clip.fps->second);
    return timeline_fps;
}

std::int64_t length_frames(double duration_s, double fps) {
    return std::max<std::int64_t>(frame_of(duration_s, fps), 1);
}

void rate_block(XmlEmitter& xml, double fps) {
    const std::int64_t rounded = detail::round_i64(fps);
    const auto timebase = static_cast<std::uint32_t>(std::clamp<std::int64_t>(rounded, 0, UINT32_MAX));
    const bool ntsc = std::fabs(fps - timebase) > 0.001;
    const auto rate = xml.element("rate");
    xml.leaf("ntsc", ntsc ? "TRUE" : "FALSE");
    xml.leaf("timebase", timebase);
}

// A picture of at least 16 x 16 square pixels (an unknown size is 0).
void picture_size(XmlEmitter& xml, std::uint32_t width, std::uint32_t height) {
    xml.leaf("width", std::max<std::uint32_t>(width, 16));
    xml.leaf("height", std::max<std::uint32_t>(height, 16));
    xml.leaf("anamorphic", "FALSE");
    xml.leaf("pixelaspectratio", "square");
}

std::string master_id(const Clip& clip) {
    return "masterclip-" + sanitize_id(clip.id);
}

void file_element(XmlEmitter& xml, const Clip& s, double timeline_fps) {
    const double r = media_rate(s, timeline_fps);
    const std::int64_t d = length_frames(s.duration_s, r);
    const std::uint32_t n = s.has_audio ? std::max<std::uint32_t>(s.channels, 1) : 0;
    const auto file = xml.element("file", "id=\"file-{}\"", sanitize_id(s.id));
    xml.leaf("name", escape(s.name));
    rate_block(xml, r);
    xml.leaf("duration", d);
    if (s.source_tc) {
        // The frame count is counted at the timecode's own rate, which may differ from the
        // picture rate (a 50p clip with 25 fps timecode).
        const auto [tc_num, tc_den] = detail::timecode_rate(*s.source_tc, s.fps);
        const auto timecode = xml.element("timecode");
        rate_block(xml, ratio(tc_num, tc_den));
        xml.leaf("string", s.source_tc->display());
        xml.leaf("frame", s.source_tc->frames);
        xml.leaf("displayformat", s.source_tc->drop_frame ? "DF" : "NDF");
    }
    {
        const auto media = xml.element("media");
        if (s.is_video) {
            const auto video = xml.element("video");
            {
                const auto characteristics = xml.element("samplecharacteristics");
                picture_size(xml, s.width, s.height);
            }
            xml.leaf("duration", d);
        }
        if (n > 0) {
            const auto audio = xml.element("audio");
            xml.leaf("channelcount", n);
            {
                const auto characteristics = xml.element("samplecharacteristics");
                xml.leaf("depth", 16);
                xml.leaf("samplerate", s.sample_rate == 0 ? 48000u : s.sample_rate);
            }
            xml.leaf("layout", n == 1 ? "mono" : "stereo");
            const auto channel = xml.element("audiochannel");
            if (n == 1) xml.leaf("channellabel", "discrete");
            xml.leaf("sourcechannel", 1);
        }
    }
    xml.leaf("pathurl", escape(file_url_keeping(s.path, fcp7_url_keep)));
}

void track_tail(XmlEmitter& xml) {
    xml.leaf("enabled", "TRUE");
    xml.leaf("locked", "FALSE");
}

// One track of a master clip holding its one clipitem.
void master_track(XmlEmitter& xml, const std::string& item_id, const std::string& mid, const Clip& c,
                  double timeline_fps) {
    const auto track = xml.element("track");
    {
        const auto item = xml.element("clipitem", "id=\"{}\"", item_id);
        xml.leaf("masterclipid", mid);
        file_element(xml, c, timeline_fps);
    }
    track_tail(xml);
}

void master_clip(XmlEmitter& xml, const Clip& c, double timeline_fps) {
    const std::string mid = master_id(c);
    const double r = media_rate(c, timeline_fps);
    const auto clip = xml.element("clip", "explodedTracks=\"TRUE\" id=\"{}\"", mid);
    xml.leaf("name", escape(c.name));
    xml.leaf("duration", length_frames(c.duration_s, r));
    rate_block(xml, r);
    xml.leaf("masterclipid", mid);
    xml.leaf("ismasterclip", "TRUE");
    const auto media = xml.element("media");
    if (c.is_video) {
        const auto video = xml.element("video");
        master_track(xml, mid + "-v", mid, c, timeline_fps);
    }
    if (c.has_audio) {
        const std::uint32_t count = c.channels == 0 ? 1 : std::min<std::uint32_t>(c.channels, 2);
        const auto audio = xml.element("audio");
        for (std::uint32_t n = 1; n <= count; ++n) {
            master_track(xml, fmt::format("{}-a{}", mid, n), mid, c, timeline_fps);
        }
    }
}

void bins(XmlEmitter& xml, const std::vector<Track>& tracks, double timeline_fps) {
    for (const Track& track : tracks) {
        if (track.clips.empty()) continue;
        const auto bin = xml.element("bin");
        xml.leaf("name", escape(track.name));
        const auto children = xml.element("children");
        std::vector<std::string_view> written;
        for (const Clip& c : track.clips) {
            if (std::find(written.begin(), written.end(), c.id) != written.end()) continue;
            written.push_back(c.id);
            master_clip(xml, c, timeline_fps);
        }
    }
}

double end_of(const Clip& c) {
    return c.start_s + c.duration_s;
}

// Seconds two clips share (negative when apart).
double overlap_s(const Clip& a, const Clip& b) {
    return std::fmin(end_of(a), end_of(b)) - std::fmax(a.start_s, b.start_s);
}

std::uint32_t placed_channels(std::uint32_t channels) {
    return channels == 0 ? 1 : std::min<std::uint32_t>(channels, 2);
}

// The part of the timeline an item's sound covers: the overlap with its recorder when it has
// one, else the clip itself.
struct AudioSpan {
    bool replaced = false;
    double lo = 0.0;
    double hi = 0.0;
};

AudioSpan audio_span(const Placed& p) {
    if (p.audio_source == nullptr || overlap_s(*p.clip, *p.audio_source) <= min_overlap_s) return {};
    return {true, std::fmax(p.clip->start_s, p.audio_source->start_s),
            std::fmin(end_of(*p.clip), end_of(*p.audio_source))};
}

// Where an item sits on the timeline [start, end) and which source frames [in, out) it plays.
struct ItemRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t in = 0;
    std::int64_t out = 0;
};

// A clip played from its first frame.
ItemRange plain_range(const Clip& c, double f) {
    const LaneInterval iv = plain_interval(c, f);
    return {iv.start, iv.end, 0, detail::sub_sat(iv.end, iv.start)};
}

// The recorder's sound over its overlap with the clip, at least one frame, its out point never
// past the recorder's last whole frame.
ItemRange replaced_range(const Placed& p, double f) {
    const AudioSpan span = audio_span(p);
    const Clip& s = *p.audio_source;
    ItemRange r;
    r.start = frame_of(span.lo, f);
    r.end = std::max(frame_of(span.hi, f), detail::add_sat(r.start, 1));
    r.in = std::max<std::int64_t>(frame_of(span.lo - s.start_s, f), 0);
    r.out = detail::add_sat(r.in, detail::sub_sat(r.end, r.start));
    const std::int64_t inside = std::max<std::int64_t>(detail::whole_frames(s.duration_s * f), 1);
    if (r.out > inside) {
        // An overlap of less than a frame at the recorder's end keeps one frame, its last.
        const std::int64_t length = std::max<std::int64_t>(detail::sub_sat(inside, r.in), 1);
        r.end = detail::add_sat(r.start, length);
        r.in = std::max<std::int64_t>(detail::sub_sat(inside, length), 0);
        r.out = detail::add_sat(r.in, length);
    }
    return r;
}

Placed placed(const Clip& c, std::size_t track, std::uint64_t seq, const Clip* audio_source, std::uint32_t channels,
              bool has_video) {
    Placed p;
    p.clip = &c;
    p.track = track;
    p.sequence = seq;
    p.audio_source = audio_source;
    p.channels = channels;
    p.has_video = has_video;
    return p;
}

std::vector<Placed> place_items(const std::vector<Track>& tracks, std::uint64_t seq, bool replaced) {
    std::vector<Placed> items;
    for (std::size_t ti = 0; ti < tracks.size(); ++ti) {
        for (const Clip& c : tracks[ti].clips) {
            if (replaced && !c.is_video) continue;
            if (replaced && c.audio_path) {
                const Clip* found = nullptr;
                for (const Track& t : tracks) {
                    for (const Clip& a : t.clips) {
                        if (!a.is_video && a.path == *c.audio_path && overlap_s(c, a) > min_overlap_s) {
                            found = &a;
                            break;
                        }
                    }
                    if (found) break;
                }
                if (found) {
                    items.push_back(placed(c, ti, seq, found, placed_channels(found->channels), true));
                    continue;
                }
            }
            if (c.has_audio) {
                items.push_back(placed(c, ti, seq, nullptr, placed_channels(c.channels), c.is_video));
            } else if (c.is_video) {
                items.push_back(placed(c, ti, seq, nullptr, 0, true));
            }
        }
    }
    return items;
}

// Turns (item, lane) pairs into per-lane item lists ordered stably by `key`.
template <typename Key>
std::vector<std::vector<std::size_t>> lane_lists(const std::vector<std::pair<std::size_t, std::size_t>>& pairs,
                                                 std::size_t lane_count, Key key) {
    std::vector<std::vector<std::size_t>> lists(lane_count);
    for (const auto& [item, lane] : pairs) lists[lane].push_back(item);
    for (auto& list : lists)
        std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    return lists;
}

std::string clipitem_id(const Placed& p, bool video, std::size_t k) {
    if (video) return fmt::format("clipitem-{}-{}-v", sanitize_id(p.clip->id), p.sequence);
    return fmt::format("clipitem-{}-{}-a{}", sanitize_id(p.clip->id), p.sequence, k + 1);
}

void link(XmlEmitter& xml, bool video, std::size_t track, std::size_t index, const std::string& ref) {
    const auto element = xml.element("link");
    xml.leaf("mediatype", video ? "video" : "audio");
    xml.leaf("trackindex", track);
    xml.leaf("clipindex", index);
    xml.leaf("groupindex", 1);
    xml.leaf("linkclipref", ref);
}

// One clipitem: the video one (`video`) or the audio one of channel `k`.
void clipitem(XmlEmitter& xml, const Placed& p, bool video, std::size_t k, double f, const Options& options) {
    const Clip& c = *p.clip;
    const Clip& s = (!video && p.audio_source != nullptr) ? *p.audio_source : c;
    const ItemRange r = (!video && p.audio_source != nullptr) ? replaced_range(p, f) : plain_range(c, f);
    const std::int64_t start = r.start;
    const std::int64_t end = r.end;
    const std::int64_t in = r.in;
    const std::int64_t out_frame = r.out;
    const std::int64_t duration = length_frames(s.duration_s, f);
    const auto item = video ? xml.element("clipitem", "id=\"{}\"", clipitem_id(p, true, 0))
                            : xml.element("clipitem", "id=\"{}\" premiereChannelType=\"{}\"", clipitem_id(p, false, k),
                                          p.channels == 2 ? "stereo" : "mono");
    xml.leaf("name", escape(s.name));
    xml.leaf("duration", duration);
    xml.leaf("in", in);
    xml.leaf("out", out_frame);
    xml.leaf("start", start);
    xml.leaf("end", end);
    xml.leaf("masterclipid", master_id(s));
    file_element(xml, s, f);
    {
        const auto source = xml.element("sourcetrack");
        xml.leaf("mediatype", video ? "video" : "audio");
        xml.leaf("trackindex", video ? 1 : k + 1);
    }
    if (p.channels + (p.has_video ? 1u : 0u) > 1 && p.audio_source == nullptr) {
        if (p.has_video) link(xml, true, p.video_track, p.video_clip_index, clipitem_id(p, true, 0));
        for (std::size_t i = 0; i < p.channels; ++i)
            link(xml, false, p.audio_track + i, p.audio_clip_index[i], clipitem_id(p, false, i));
    }
    if (options.color_unsynced && (c.unsynced || c.by_clock)) {
        const auto labels = xml.element("labels");
        xml.leaf("label2", c.unsynced ? "Rose" : "Mango");
    }
}

// 64-bit FNV-1a over the bytes of `s` from `basis`.
std::uint64_t fnv1a(std::string_view s, std::uint64_t basis) {
    std::uint64_t h = basis;
    for (const char ch : s) {
        h ^= static_cast<unsigned char>(ch);
        h *= 0x100000001b3ULL;
    }
    return h;
}

// A stable uuid-shaped id for a sequence. The project id takes part so that two projects of the
// same name do not export sequences with the same uuid.
std::string sequence_uuid(const Timeline& timeline, std::uint64_t seq) {
    const std::string s = timeline.project_id.empty()
                              ? fmt::format("{}-{}", timeline.name, seq)
                              : fmt::format("{}/{}-{}", timeline.project_id, timeline.name, seq);
    const std::string x =
        fmt::format("{:016x}{:016x}", fnv1a(s, 0xcbf29ce484222324ULL), fnv1a(s, 0xcbf29ce484222327ULL));
    return fmt::format("{}-{}-4{}-a{}-{}", x.substr(0, 8), x.substr(8, 4), x.substr(13, 3), x.substr(17, 3),
                       x.substr(20, 12));
}

// Video: as few tracks as possible, each ordered by start. Sets each video item's track and
// position; the items of each track.
std::vector<std::vector<std::size_t>> lay_out_video(std::vector<Placed>& items, double fps) {
    std::vector<std::size_t> video_items;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].has_video) video_items.push_back(i);
    LaneSet video_lanes;
    const auto video_pairs = pack_lanes(
        video_items, [&](std::size_t i) { return plain_interval(*items[i].clip, fps); }, video_lanes);
    const auto video_tracks = lane_lists(video_pairs, video_lanes.size(),
                                         [&](std::size_t i) { return frame_of(items[i].clip->start_s, fps); });
    for (std::size_t lane = 0; lane < video_tracks.size(); ++lane) {
        for (std::size_t pos = 0; pos < video_tracks[lane].size(); ++pos) {
            items[video_tracks[lane][pos]].video_track = lane + 1;
            items[video_tracks[lane][pos]].video_clip_index = pos + 1;
        }
    }
    return video_tracks;
}

// One audio track of the sequence: channel `channel` (0-based) of a lane whose items have up to
// `channels` channels.
struct AudioTrack {
    std::uint32_t channel;
    std::uint32_t channels;
    std::vector<std::size_t> items;
};

// Audio: recorders first, then the sound of video clips, into one lane set; a lane takes one
// track per channel of its widest item. Sets each sounding item's track and positions.
std::vector<AudioTrack> lay_out_audio(std::vector<Placed>& items, double fps) {
    const auto audio_interval = [&](std::size_t i) {
        const AudioSpan span = audio_span(items[i]);
        if (!span.replaced) return plain_interval(*items[i].clip, fps);
        const ItemRange r = replaced_range(items[i], fps);
        return LaneInterval{r.start, r.end};
    };
    std::vector<std::size_t> recorders;
    std::vector<std::size_t> video_sound;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].channels == 0) continue;
        (items[i].has_video ? video_sound : recorders).push_back(i);
    }
    LaneSet audio_lanes;
    auto audio_pairs = pack_lanes(recorders, audio_interval, audio_lanes);
    const auto more = pack_lanes(video_sound, audio_interval, audio_lanes);
    audio_pairs.insert(audio_pairs.end(), more.begin(), more.end());
    const auto audio_lane_items = lane_lists(audio_pairs, audio_lanes.size(), [&](std::size_t i) {
        const AudioSpan span = audio_span(items[i]);
        return frame_of(span.replaced ? span.lo : items[i].clip->start_s, fps);
    });

    std::vector<AudioTrack> audio_tracks;
    std::size_t first_track = 0;  // 0-based track of the lane's first channel
    for (const auto& lane : audio_lane_items) {
        std::uint32_t channels = 0;
        for (const std::size_t i : lane) channels = std::max(channels, items[i].channels);
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            AudioTrack entry{channel, channels, {}};
            for (const std::size_t i : lane) {
                if (items[i].channels <= channel) continue;
                entry.items.push_back(i);
                items[i].audio_track = first_track + 1;
                items[i].audio_clip_index.resize(items[i].channels);
                items[i].audio_clip_index[channel] = entry.items.size();
            }
            audio_tracks.push_back(std::move(entry));
        }
        first_track += channels;
    }
    return audio_tracks;
}

// The sequence's picture format: the timeline's size (at least 16 x 16) at its rate.
void sequence_format(XmlEmitter& xml, const Timeline& timeline, double fps) {
    const auto format = xml.element("format");
    const auto characteristics = xml.element("samplecharacteristics");
    picture_size(xml, timeline.width, timeline.height);
    rate_block(xml, fps);
}

void video_track_elements(XmlEmitter& xml, const std::vector<Placed>& items,
                          const std::vector<std::vector<std::size_t>>& video_tracks, double fps,
                          const Options& options) {
    for (const auto& lane : video_tracks) {
        const auto track = xml.element("track");
        for (const std::size_t i : lane) clipitem(xml, items[i], true, 0, fps, options);
        track_tail(xml);
    }
}

// A stereo lane's two tracks are marked as the halves of one exploded stereo track.
void audio_track_elements(XmlEmitter& xml, const std::vector<Placed>& items,
                          const std::vector<AudioTrack>& audio_tracks, double fps, const Options& options) {
    for (const AudioTrack& t : audio_tracks) {
        const auto track = t.channels == 2 ? xml.element("track",
                                                         "TL.SQTrackExpanded=\"0\" currentExplodedTrackIndex=\"{}\" "
                                                         "premiereTrackType=\"Stereo\" totalExplodedTrackCount=\"2\"",
                                                         t.channel)
                                           : xml.element("track");
        for (const std::size_t i : t.items) clipitem(xml, items[i], false, t.channel, fps, options);
        track_tail(xml);
    }
}

void sequence(XmlEmitter& xml, const Timeline& timeline, const std::vector<Track>& tracks, std::string_view name,
              std::uint64_t seq, bool replaced, const Options& options) {
    const double fps = ratio(timeline.fps_num, timeline.fps_den);
    double max_end = 0.0;
    for (const Track& t : tracks)
        for (const Clip& c : t.clips) max_end = std::fmax(max_end, end_of(c));
    const std::int64_t duration = length_frames(max_end, fps);

    std::vector<Placed> items = place_items(tracks, seq, replaced);
    const auto video_tracks = lay_out_video(items, fps);
    const auto audio_tracks = lay_out_audio(items, fps);

    const auto element = xml.element("sequence", "id=\"sequence-{}\"", seq);
    xml.leaf("name", escape(name));
    xml.leaf("duration", duration);
    rate_block(xml, fps);
    {
        const auto media = xml.element("media");
        {
            const auto video = xml.element("video");
            sequence_format(xml, timeline, fps);
            video_track_elements(xml, items, video_tracks, fps, options);
        }
        const auto audio = xml.element("audio");
        audio_track_elements(xml, items, audio_tracks, fps, options);
    }
    xml.leaf("uuid", sequence_uuid(timeline, seq));
}

// Unsynced clips moved behind everything else, each 1 s after the previous.
void move_unsynced_to_end(std::vector<Track>& tracks) {
    double last_end = 0.0;
    for (const Track& t : tracks)
        for (const Clip& c : t.clips)
            if (!c.unsynced) last_end = std::fmax(last_end, end_of(c));
    double cursor = last_end + 2.0;
    for (Track& t : tracks) {
        for (Clip& c : t.clips) {
            if (!c.unsynced) continue;
            c.start_s = cursor;
            cursor += c.duration_s + 1.0;
        }
    }
}

}  // namespace

std::string write(const Timeline& timeline, Options options) {
    std::vector<Track> tracks = timeline.tracks;
    if (options.unsynced_to_end) move_unsynced_to_end(tracks);
    const double f = ratio(timeline.fps_num, timeline.fps_den);

    std::string out;
    out.reserve(64 * 1024);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n";
    {
        XmlEmitter xml(out);
        const auto root = xml.element("xmeml", "version=\"4\"");
        const auto project = xml.element("project");
        xml.leaf("name", escape(timeline.name));
        const auto children = xml.element("children");
        bins(xml, tracks, f);
        sequence(xml, timeline, tracks, timeline.name, 1, false, options);
        if (options.replaced_audio) sequence(xml, timeline, tracks, timeline.name + " replaced", 2, true, options);
    }
    return out;
}

}  // namespace nle_xml::fcp7
