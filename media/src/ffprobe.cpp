#include "media/ffprobe.hpp"

#include "media/tools.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace media {
namespace {

// A decimal u32 with an optional leading "+"; none for anything else (sign alone, empty, overflow).
std::optional<uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// A finite decimal floating-point number; none for anything else (as ffprobe's "N/A").
std::optional<double> parse_f64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

double parse_f64_or_zero(std::string_view s) {
    return parse_f64(s).value_or(0);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Surrounding white space removed, then every leading and trailing double quote.
std::string_view clean_value(std::string_view v) {
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return v;
}

using Fields = std::map<std::string, std::string, std::less<>>;

std::string_view field(const Fields& f, std::string_view name) {
    const auto it = f.find(name);
    return it == f.end() ? std::string_view{} : std::string_view(it->second);
}

uint32_t u32_or_zero(const Fields& f, std::string_view name) {
    return parse_u32(field(f, name)).value_or(0);
}

bool is_picture_codec(std::string_view codec) {
    return codec == "png" || codec == "bmp" || codec == "mjpeg";
}

}  // namespace

Result<Probe> parse_ffprobe(std::string_view output) {
    const std::string text = utf8_lossy(output);
    double format_duration = 0;
    std::string format_name;
    std::optional<std::string> creation_time;
    std::map<uint32_t, Fields> streams;  // visited in ascending index order

    constexpr std::string_view stream_prefix = "streams_stream_";
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = clean_value(line.substr(eq + 1));
        if (key == "format_duration") {
            format_duration = parse_f64_or_zero(value);
        } else if (key == "format_format_name") {
            format_name = value;
        } else if (key == "format_tags_creation_time") {
            creation_time = std::string(value);
        } else if (key.starts_with(stream_prefix)) {
            const std::string_view tail = key.substr(stream_prefix.size());
            const size_t us = tail.find('_');
            const auto index = us == std::string_view::npos ? std::nullopt : parse_u32(tail.substr(0, us));
            if (!index) return std::unexpected(MediaError::parse(std::string(line)));
            streams[*index].insert_or_assign(std::string(tail.substr(us + 1)), std::string(value));
        }
    }

    Probe p;
    p.format_name = std::move(format_name);
    p.creation_time = std::move(creation_time);
    p.duration_s = format_duration;
    for (const auto& [index, f] : streams) {
        const std::string_view type = field(f, "codec_type");
        if (type == "audio" && !p.has_audio) {
            p.has_audio = true;
            p.audio_codec = field(f, "codec_name");
            p.sample_rate = u32_or_zero(f, "sample_rate");
            p.channels = u32_or_zero(f, "channels");
            if (format_duration == 0) p.duration_s = parse_f64_or_zero(field(f, "duration"));
        } else if (type == "video" && !p.has_video) {
            const std::string_view codec = field(f, "codec_name");
            const std::string_view rate = field(f, "avg_frame_rate");
            const size_t slash = rate.find('/');
            const uint32_t num = parse_u32(rate.substr(0, slash)).value_or(0);
            const uint32_t den = slash == std::string_view::npos ? 0 : parse_u32(rate.substr(slash + 1)).value_or(0);
            // Cover art comes as a one-picture stream without a frame rate. A rate part that does
            // not parse counts as 0, so both must parse and differ from 0 to give a frame rate.
            if (is_picture_codec(codec) && num == 0) continue;
            p.has_video = true;
            p.video_codec = codec;
            if (num != 0 && den != 0) p.fps = std::pair{num, den};
            p.width = u32_or_zero(f, "width");
            p.height = u32_or_zero(f, "height");
        }
    }
    if (!p.has_audio && !p.has_video) return std::unexpected(MediaError::no_streams());
    return p;
}

std::optional<double> parse_packet_end(std::string_view output) {
    double start = 0;
    std::optional<double> end;
    std::string_view rest = output;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = clean_value(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.starts_with("format,")) {
            start = parse_f64_or_zero(line.substr(7));
        } else if (line.starts_with("packet,")) {
            line.remove_prefix(7);
            const size_t comma = line.find(',');
            // A packet without a time ("N/A") tells nothing about where the file ends.
            const auto pts = parse_f64(line.substr(0, comma));
            if (!pts) continue;
            const std::string_view after =
                comma == std::string_view::npos ? std::string_view{} : line.substr(comma + 1);
            const double packet_end = *pts + parse_f64_or_zero(after.substr(0, after.find(',')));
            end = end ? std::fmax(*end, packet_end) : packet_end;
        }
    }
    if (!end) return std::nullopt;
    return std::fmax(0.0, *end - start);
}

namespace {

// Seconds from the end a container's stated length to look for packets: several key frames apart.
// The listing reads twice as long, from there on.
constexpr double end_window_s = 10;
// A stated length beyond this is read from the start (and ffprobe's interval parser stays in range).
constexpr double farthest_seek_s = 1e9;
// One listing runs at most this long, and only the end of what it prints is kept: that is where
// the last packets are (a whole-file listing of hours of media prints millions of lines).
constexpr std::chrono::seconds listing_time_limit{30};
constexpr std::size_t listing_tail_bytes = 64 * 1024;

// ffprobe's listing of the packets in `interval` (ffprobe's -read_intervals; the whole file when
// none), with the container's start time; the end of it.
Result<std::string> packets_in(const Tools& tools, const std::filesystem::path& path,
                               const std::optional<std::string>& interval) {
    std::vector<std::string> args{"-v", "error"};
    if (interval) {
        args.emplace_back("-read_intervals");
        args.push_back(*interval);
    }
    for (const char* a : {"-show_entries", "format=start_time:packet=pts_time,duration_time", "-of", "csv"})
        args.emplace_back(a);
    args.push_back(path.string());
    const tools::RunOptions bounded{
        .time_limit = listing_time_limit, .capture_bytes = listing_tail_bytes, .stdout_tail = true};
    auto out = tools::run_tool(tools.ffprobe, args, bounded);
    if (!out) return std::unexpected(out.error());
    return std::move(out->stdout_bytes);
}

// Where the packets the file holds end, in seconds: those near the stated end first, and the
// whole file only when none are found there (a length claimed far beyond the data).
std::optional<double> packet_end(const Tools& tools, const std::filesystem::path& path, double stated_s) {
    if (stated_s > end_window_s && stated_s < farthest_seek_s) {
        // Counted from the container's start time ("+"): a transport stream whose clock starts at
        // 1001 s is not listed whole from its first packet. A container without a start time
        // refuses a relative position and is read from the same absolute time instead.
        const std::string window =
            tools::seconds_text(stated_s - end_window_s) + "%+" + tools::seconds_text(2 * end_window_s);
        auto near_end = packets_in(tools, path, "+" + window);
        if (!near_end) near_end = packets_in(tools, path, window);
        if (!near_end) return std::nullopt;
        if (auto end = parse_packet_end(*near_end)) return end;
    }
    const auto all = packets_in(tools, path, std::nullopt);
    return all ? parse_packet_end(*all) : std::nullopt;
}

}  // namespace

Result<Probe> probe_ffprobe(const Tools& tools, const std::filesystem::path& path) {
    const auto args = tools::probe_args(std::string(ffprobe_entries), path);
    auto out = tools::run_tool(tools.ffprobe, args);
    if (!out) return std::unexpected(out.error());
    auto p = parse_ffprobe(out->stdout_bytes);
    // Several containers (Matroska, WebM, FLV, ASF) state their length in a header that a copy cut
    // short still carries whole; the packets tell how much of it the file holds.
    if (p && p->duration_s > 0) {
        const auto end = packet_end(tools, path, p->duration_s);
        if (end && *end + readable_margin_s < p->duration_s) p->readable_s = *end;
    }
    return p;
}

}  // namespace media
