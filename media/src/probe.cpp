#include "media/probe.hpp"

#include "media/aiff.hpp"
#include "media/audio_decode.hpp"
#include "media/ffprobe.hpp"
#include "media/mp4.hpp"
#include "media/wav.hpp"

#include "rawio.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

namespace media {
namespace {

// A rate in Hz rounded half away from zero into the u32 range (0 for not a number).
uint32_t rate_u32(double rate_hz) {
    if (!(rate_hz > 0)) return 0;
    if (rate_hz >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(std::llround(rate_hz));
}

std::optional<Probe> from_wav(const std::filesystem::path& path) {
    const auto h = wav::header(path);
    if (!h || !*h) return std::nullopt;
    const wav::WavHeader& w = **h;
    Probe p;
    p.audio_codec = std::string("pcm_") + (w.is_float ? "f" : "s") + std::to_string(w.bits);
    p.format_name = "wav";
    p.creation_time = w.creation_time;
    const uint64_t frame_bytes = uint64_t{w.channels} * ((w.bits + 7u) / 8u);
    if (frame_bytes > 0 && w.sample_rate > 0)
        p.duration_s = static_cast<double>(w.data_len / frame_bytes) / static_cast<double>(w.sample_rate);
    p.sample_rate = w.sample_rate;
    p.channels = w.channels;
    p.has_audio = true;
    return p;
}

std::optional<Probe> from_aiff(const std::filesystem::path& path) {
    const auto h = aiff::header(path);
    if (!h || !*h) return std::nullopt;
    const aiff::AiffHeader& a = **h;
    Probe p;
    p.audio_codec = "pcm";
    p.format_name = "aiff";
    if (a.sample_rate > 0) p.duration_s = static_cast<double>(a.frames) / a.sample_rate;
    p.sample_rate = rate_u32(a.sample_rate);
    p.channels = a.channels;
    p.has_audio = true;
    return p;
}

std::optional<Probe> from_mp4(const std::filesystem::path& path) {
    auto m = mp4::probe(path);
    if (!m || !*m) return std::nullopt;
    Probe p = std::move(**m);
    p.format_name = "mov,mp4";
    return p;
}

std::optional<Probe> from_audio_decoder(const std::filesystem::path& path) {
    const auto ext = audio_decode::handled_extension(path);
    if (!ext) return std::nullopt;
    const auto info = audio_decode::probe_file(path);
    if (!info) return std::nullopt;
    Probe p;
    p.audio_codec = *ext;
    p.format_name = *ext;
    p.duration_s = info->duration_s;
    p.sample_rate = rate_u32(info->sample_rate);
    p.channels = info->channels;
    p.has_audio = true;
    return p;
}

}  // namespace

std::optional<Probe> probe_native(const std::filesystem::path& path) {
    if (auto p = from_wav(path)) return p;
    if (auto p = from_aiff(path)) return p;
    if (auto p = from_mp4(path)) return p;
    return from_audio_decoder(path);
}

std::optional<MediaError> unusable_file(const std::filesystem::path& path) {
    // The open does not wait (a FIFO or device under a media name would block the readers and
    // ffprobe for ever) and refuses anything but a regular file.
    const auto file = rawio::open_read(path);
    if (!file) {
        if (file.error() == std::errc::invalid_argument || file.error() == std::errc::is_a_directory)
            return MediaError::no_streams();
        return MediaError::io(fmt::format("{}: {}", utf8_lossy(path.native()), file.error().message()));
    }
    const auto length = rawio::file_length(file->get());
    if (!length) return MediaError::io(fmt::format("{}: {}", utf8_lossy(path.native()), length.error().message()));
    if (*length == 0) return MediaError::no_streams();
    return std::nullopt;
}

Result<Probe> probe(const Tools& tools, const std::filesystem::path& path) {
    // Refused by us, before a reader or ffprobe (one process per file) looks at it.
    if (auto refused = unusable_file(path)) return std::unexpected(std::move(*refused));
    // libav and ffprobe read such a header as a stream of no length: a clip that could never be
    // analysed.
    if (wav::has_impossible_format(path)) return std::unexpected(MediaError::no_streams());
    if (auto p = probe_native(path)) return *std::move(p);
    return probe_ffprobe(tools, path);
}

}  // namespace media
