/*
 * Turns a media file into mono float samples at a requested rate, with the program's own readers
 * where it can and ffmpeg otherwise. extract_pcm_native tries WAV, then AIFF, then a movie's first
 * sound track (stored PCM or AAC), then the system decoders for extensions they handle, and
 * extract_pcm falls back to ffmpeg on what that leaves. stream_compressed_native streams only the
 * compressed cases and leaves stored PCM to those readers. PcmParts opens the stored-PCM routes
 * for reading in ranges of output samples, and its finish applies a movie track's timing to the
 * joined result.
 */
#include "media/extract.hpp"

#include "media/aiff.hpp"
#include "media/audio_decode.hpp"
#include "media/mp4.hpp"
#include "media/pcm.hpp"
#include "media/probe.hpp"
#include "media/tools.hpp"
#include "media/wav.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

namespace media {
namespace {

// The three outcomes of a native read: samples; a message from a reader that took the file but
// could not read it; or no native reader for it.
NativePcm ok(std::vector<float> samples) {
    return NativePcm{NativePcm::Ok{std::move(samples)}};
}
NativePcm failed(std::string message) {
    return NativePcm{NativePcm::Failed{std::move(message)}};
}
NativePcm unsupported() {
    return NativePcm{NativePcm::Unsupported{}};
}

pcm::PcmLayout aiff_layout(const aiff::AiffHeader& a) {
    return {a.channels, a.bits, a.is_float, a.big_endian, false};
}
pcm::Region aiff_region(const aiff::AiffHeader& a) {
    return {a.data_offset, a.data_len};
}

// AIFF: none when the file is not one (or its header cannot be read).
std::optional<NativePcm> from_aiff(const std::filesystem::path& path, uint32_t rate_hz) {
    const auto h = aiff::header(path);
    // A header that cannot be read and a file that is not AIFF both give none, so the next reader
    // is tried.
    if (!h || !*h) return std::nullopt;
    const pcm::Region region = aiff_region(**h);
    // One region, the whole sample data, mixed to mono and converted from the header's rate to
    // rate_hz.
    auto samples = pcm::read_mono(path, std::span(&region, 1), aiff_layout(**h), rate_hz, (**h).sample_rate);
    if (!samples) return failed(samples.error().message());
    return ok(std::move(*samples));
}

// The first sound track of a movie: none when there is none or it is neither PCM nor AAC.
std::optional<NativePcm> from_mp4(const std::filesystem::path& path, uint32_t rate_hz) {
    auto t = mp4::audio_track(path);
    if (!t || !*t) return std::nullopt;
    const mp4::AudioTrack& track = **t;
    if (const pcm::PcmLayout* layout = track.info.kind.pcm()) {
        auto samples = pcm::read_mono(path, track.regions, *layout, rate_hz, track.info.rate);
        if (!samples) return failed(samples.error().message());
        return ok(mp4::apply_timing(std::move(*samples), rate_hz, track));
    }
    if (const std::vector<uint8_t>* config = track.info.kind.aac_config()) {
        auto samples =
            audio_decode::decode_aac(path, track.samples, *config, track.info.channels, rate_hz, track.info.rate);
        // Unsupported rather than Failed: without ffmpeg, extract_pcm then reports that ffmpeg is
        // needed instead of the decoder's error.
        if (!samples) return unsupported();  // ffmpeg may still read it
        return ok(mp4::apply_timing(std::move(*samples), rate_hz, track));
    }
    // Any other codec gives none, so extract_pcm_native goes on to the system decoders.
    return std::nullopt;
}

}  // namespace

NativePcm extract_pcm_native(const std::filesystem::path& path, uint32_t rate_hz) {
    if (auto w = wav::read_mono(path, rate_hz); w && *w) return ok(std::move(**w));
    if (auto a = from_aiff(path, rate_hz)) return std::move(*a);
    if (auto m = from_mp4(path, rate_hz)) return std::move(*m);
    // Only extensions the system decoders handle are tried; their failure, like every case left,
    // becomes Unsupported and goes on to ffmpeg in extract_pcm.
    if (audio_decode::handled_extension(path)) {
        auto samples = audio_decode::read_file_mono(path, rate_hz);
        if (samples) return ok(std::move(*samples));
    }
    return unsupported();
}

bool stream_compressed_native(const std::filesystem::path& path, uint32_t rate_hz, const SampleSink& take) {
    // The routes of extract_pcm_native in its order: a file one of the stored-PCM readers takes
    // (or may take) is not streamed here.
    if (auto w = wav::header(path); !w || *w) return false;
    if (auto a = aiff::header(path); !a || *a) return false;
    if (auto t = mp4::audio_track(path); t && *t) {
        const mp4::AudioTrack& track = **t;
        if (track.info.kind.pcm()) return false;
        if (const std::vector<uint8_t>* config = track.info.kind.aac_config()) {
            auto timed = mp4::TimedStream::open(rate_hz, track, take);
            if (!timed) return false;
            // Decoded blocks reach take only through timed, opened from the track; finish is
            // called only after stream_aac succeeds.
            const SampleSink placed = [&](std::span<const float> block) { timed->push(block); };
            if (!audio_decode::stream_aac(path, track.samples, *config, track.info.channels, rate_hz, track.info.rate,
                                          placed))
                return false;
            timed->finish();
            return true;
        }
    }
    return audio_decode::handled_extension(path) && audio_decode::stream_file_mono(path, rate_hz, take).has_value();
}

std::optional<PcmParts> PcmParts::open(const std::filesystem::path& path, uint32_t rate_hz) {
    // The same readers, in the same order, as extract_pcm_native.
    PcmParts p;
    // A WAV header that cannot be read ends the open here, where extract_pcm_native would go on to
    // the other readers.
    if (auto w = wav::header(path); !w) {
        return std::nullopt;
    } else if (*w) {
        p.regions_ = {wav::frames_region(**w)};
        p.layout_ = wav::layout_of(**w);
        p.source_rate_hz_ = (*w)->sample_rate;
    } else if (auto a = aiff::header(path); a && *a) {
        p.regions_ = {aiff_region(**a)};
        p.layout_ = aiff_layout(**a);
        p.source_rate_hz_ = (*a)->sample_rate;
    } else if (auto t = mp4::audio_track(path); t && *t && (*t)->info.kind.pcm()) {
        p.layout_ = *(*t)->info.kind.pcm();
        p.regions_ = (*t)->regions;
        p.source_rate_hz_ = (*t)->info.rate;
        // Kept only on this route, so finish changes samples only for movies.
        p.track_ = std::move(**t);
    } else {
        return std::nullopt;
    }
    // The plan fixes samples_, the count of output samples at rate_hz; a file it cannot plan gives
    // none.
    auto plan = pcm::mono_plan(path, p.regions_, p.layout_, rate_hz, p.source_rate_hz_);
    if (!plan) return std::nullopt;
    p.path_ = path;
    p.rate_hz_ = rate_hz;
    p.samples_ = plan->samples;
    return p;
}

pcm::IoResult<void> PcmParts::read(uint64_t first, uint64_t count, float* out) const {
    return pcm::read_mono_part(path_, regions_, layout_, rate_hz_, source_rate_hz_, first, count, out);
}

pcm::IoResult<std::vector<float>> PcmParts::read(uint64_t first, uint64_t count) const {
    auto part = pcm::read_mono_part(path_, regions_, layout_, rate_hz_, source_rate_hz_, first, count);
    if (!part) return std::unexpected(part.error());
    // A short read counts as an I/O error, so a success always holds exactly count samples.
    if (part->size() != count) return std::unexpected(std::make_error_code(std::errc::io_error));
    return part;
}

std::vector<float> PcmParts::finish(std::vector<float> samples) const {
    return track_ ? mp4::apply_timing(std::move(samples), rate_hz_, *track_) : std::move(samples);
}

Result<std::vector<float>> extract_pcm_ffmpeg(const Tools& tools, const std::filesystem::path& path, uint32_t rate_hz) {
    if (!tools.ffmpeg) return std::unexpected(MediaError::needs_ffmpeg());
    auto out = tools::run_tool(tools.ffmpeg, tools::pcm_args(path, rate_hz));
    if (!out) return std::unexpected(out.error());
    const std::string& bytes = out->stdout_bytes;
    // Four bytes per float with a trailing partial sample dropped: 10 bytes give 2 samples. The
    // bytes are read as little-endian on either kind of host.
    std::vector<float> samples(bytes.size() / 4);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    } else {
        for (size_t i = 0; i < samples.size(); ++i) {
            uint32_t v = 0;
            for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(bytes[4 * i + b]);
            samples[i] = std::bit_cast<float>(v);
        }
    }
    return samples;
}

Result<std::vector<float>> extract_pcm(const Tools& tools, const std::filesystem::path& path, uint32_t rate_hz) {
    if (auto refused = unusable_file(path)) return std::unexpected(std::move(*refused));
    NativePcm native = extract_pcm_native(path, rate_hz);
    if (auto* o = std::get_if<NativePcm::Ok>(&native.value)) return std::move(o->samples);
    // A failed native read keeps its own message only without ffmpeg; with ffmpeg, as for
    // Unsupported, ffmpeg reads the file, and without it Unsupported ends as needs_ffmpeg.
    if (auto* f = std::get_if<NativePcm::Failed>(&native.value); f && !tools.ffmpeg)
        return std::unexpected(MediaError::parse(std::move(f->message)));
    return extract_pcm_ffmpeg(tools, path, rate_hz);
}

}  // namespace media
