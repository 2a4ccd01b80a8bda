#include "media/ffprobe.hpp"

#include "media/tools.hpp"

#include <charconv>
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

// A decimal floating-point number; 0 when it is not one (as ffprobe's "N/A") or not finite.
double parse_f64_or_zero(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return 0;
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return 0;
    return v;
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

Result<Probe> probe_ffprobe(const Tools& tools, const std::filesystem::path& path) {
    const auto args = tools::probe_args(std::string(ffprobe_entries), path);
    auto out = tools::run_tool(tools.ffprobe, args);
    if (!out) return std::unexpected(out.error());
    return parse_ffprobe(out->stdout_bytes);
}

}  // namespace media
