// Probing through the external ffprobe program: asks for the container's duration, name and
// recording time and each stream's type, codec, picture size, frame rate, sample rate and
// channels (flat key=value output), and picks the audio and video streams with the lowest
// index, skipping embedded cover pictures. Durations are seconds, rates Hz, sizes pixels.
#pragma once

#include "media/tool_set.hpp"
#include "media/types.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace media {

// The -show_entries argument given to ffprobe (one argument, no blanks).
inline constexpr std::string_view ffprobe_entries =
    "format=duration,format_name:format_tags=creation_time:stream=index,codec_type,codec_name,width,height,"
    "avg_frame_rate,sample_rate,channels,duration";

// Runs ffprobe on `path` and reads its answer. When the file has a length, a second run lists the
// packets near its end, counted from the container's start time (all of them when there are
// none there; each listing runs at most 30 s and only its last 64 KiB are kept), and readable_s
// is set when they end more than readable_margin_s before that length. Errors: NeedsFfmpeg without an ffprobe
// path, Spawn, ToolFailed, and those of parse_ffprobe (the packet listing's failure leaves
// readable_s unset).
Result<Probe> probe_ffprobe(const Tools& tools, const std::filesystem::path& path);

// How far the packets may end before the stated length (a last frame's rounding) with the file
// still counted whole.
inline constexpr double readable_margin_s = 0.5;

// The end of the last packet, in seconds from the container's start, in ffprobe's csv listing of
// "format,<start_time>" and "packet,<pts_time>,<duration_time>" lines; none without a timed packet.
std::optional<double> parse_packet_end(std::string_view output);

// Reads ffprobe's "flat=s=_" output (raw bytes; invalid UTF-8 is replaced). Errors: Parse with the
// whole line for a stream key whose index is not a number; NoStreams when no audio or video
// stream is usable. Unparsable numbers become 0 (or leave the frame rate absent).
Result<Probe> parse_ffprobe(std::string_view output);

}  // namespace media
