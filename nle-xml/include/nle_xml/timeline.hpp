// The timeline both writers take, and the routines they share: XML text escaping, id
// sanitising, file URLs, source-timecode text and lane packing. Times are seconds (f64) on the
// timeline's clock, frame rates are fractions (numerator, denominator), lane intervals are
// frame numbers. Pure: nothing here does I/O, keeps state or fails on any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nle_xml {

// A start timecode read from a media file; `frames` counts at the timecode's own rate.
struct SourceTc {
    std::uint64_t frames = 0;  // frame count since 00:00:00:00
    std::uint32_t fps = 0;     // nominal frames per second of the timecode (30 for 29.97)
    bool drop_frame = false;   // drop-frame counting

    // "HH:MM:SS:FF", or "HH:MM:SS;FF" when drop_frame is set; a zero fps counts as 1.
    std::string display() const;
};

// One clip as placed on the timeline.
struct Clip {
    std::string id;                                              // row id (UUID text); source of all per-clip XML ids
    std::string name;                                            // display name
    std::string path;                                            // absolute path of the media file
    double start_s = 0.0;                                        // position of the first frame on the timeline, seconds
    double duration_s = 0.0;                                     // length, seconds
    bool is_video = false;                                       // the clip is a video file
    bool has_audio = false;                                      // the file carries usable audio
    std::uint32_t channels = 0;                                  // audio channel count
    std::uint32_t sample_rate = 0;                               // audio rate, Hz
    std::uint32_t width = 0;                                     // picture width, pixels (0 when unknown)
    std::uint32_t height = 0;                                    // picture height, pixels (0 when unknown)
    std::optional<std::pair<std::uint32_t, std::uint32_t>> fps;  // own frame rate (num, den)
    std::optional<SourceTc> source_tc;                           // start timecode of a video file
    std::optional<std::uint64_t> time_reference;                 // broadcast-WAV samples since midnight
    std::uint32_t time_reference_rate = 0;                       // sample rate of that reference, Hz
    std::optional<std::string> audio_path;                       // external recording whose sound belongs here
    bool unsynced = false;                                       // no placement from the synchronisation
    bool by_clock = false;                                       // placed by recording time
};

// One timeline track: clips sorted by start, without overlap (up to 0.0005 s).
struct Track {
    std::string name;
    std::vector<Clip> clips;
};

// One export.
struct Timeline {
    std::string name;        // timeline (project) name
    std::string project_id;  // the project's row id; keeps sequence uuids apart across projects
    std::vector<Track> tracks;
    std::uint32_t fps_num = 30000;      // sequence frame rate numerator
    std::uint32_t fps_den = 1001;       // sequence frame rate denominator
    std::uint32_t width = 1920;         // sequence picture width, pixels
    std::uint32_t height = 1080;        // sequence picture height, pixels
    std::uint32_t sample_rate = 48000;  // sequence audio rate, Hz
};

// XML-escaped copy for element content and attribute values; drops the control characters
// and the non-characters U+FFFE and U+FFFF that XML 1.0 forbids, and turns invalid UTF-8 into
// U+FFFD.
std::string escape(std::string_view text);

// As `escape`, for attribute values: tab, line feed and carriage return are written as the
// character references &#9;, &#10; and &#13; so that readers keep them.
std::string escape_attribute(std::string_view text);

// Letters, digits and '-' kept, every other character '_' (one per character).
std::string sanitize_id(std::string_view text);

// Letters and digits kept, every other character '_' (one per character).
std::string sanitize_alnum(std::string_view text);

// "file://localhost" URL of a path; bytes outside the unreserved set and `keep` are
// percent-encoded. Backslashes become '/', a drive letter gets a leading '/'.
std::string file_url_keeping(std::string_view path, std::string_view keep);

// A frame interval [start, end) of one item in a lane.
struct LaneInterval {
    std::int64_t start = 0;
    std::int64_t end = 0;
};
using Lane = std::vector<LaneInterval>;
using LaneSet = std::vector<Lane>;

// Places each item in the first lane of `lanes` where its interval overlaps nothing, longest
// items first (equal lengths by earlier start), adding lanes as needed. Returns
// (item number, lane index) pairs in processing order.
std::vector<std::pair<std::size_t, std::size_t>> pack_lanes(std::span<const std::size_t> items,
                                                            const std::function<LaneInterval(std::size_t)>& interval_of,
                                                            LaneSet& lanes);

// The plain lane interval of a clip at `fps` frames per second: from round(start) to
// round(start + duration), cut to the whole frames of its media, at least one frame.
LaneInterval plain_interval(const Clip& clip, double fps);

}  // namespace nle_xml
