/*
 * Writes a recorder's sound as a WAV aligned to the timeline, shifted by a start time and
 * stretched by a speed. write_synced_wav checks the alignment and uses a plain trim when the start
 * is not negative and the speed is exactly 1. Otherwise it trims the recorder's part into a
 * scratch file, reads that file's PCM layout and opens a WAV writer. fill_synced then writes
 * leading silence, followed by the trimmed frames, either copied or resampled per channel. The
 * scratch file is always removed, and the output is kept only after every step succeeds.
 */
#include "quillet/jobs/export.hpp"

#include "quillet/file_io.hpp"

#include <media/edit.hpp>
#include <media/pcm.hpp>
#include <media/pcm_source.hpp>
#include <media/resample.hpp>
#include <synccore/numeric.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <system_error>
#include <vector>

namespace quillet::jobs {

namespace fs = std::filesystem;

namespace {

// Each channel's drift resampler holds a table of about 2 MB: a crafted file with hundreds of
// channels must not ask for gigabytes.
constexpr std::size_t max_resampled_channels = 64;

// Silence, then the trimmed recorder copied or resampled into `writer` (of `output`), which is
// finished.
media::Result<void> fill_synced(const media::PcmSource& src, const fs::path& trimmed, uint64_t lead_frames,
                                double speed, media::pcm::WavWriter writer, const fs::path& output) {
    auto io_error = [&](const std::error_code& ec) { return media::MediaError::write_failed(ec, output); };
    const uint32_t rate = writer.rate();
    const std::size_t channels = writer.channels();
    constexpr uint64_t block_frames = 4096;
    // One zero block is reused for the silence, at most 4096 frames per write: a 10000-frame lead
    // writes 4096, 4096, then 1808 frames.
    const std::vector<float> zeros(block_frames * channels, 0.0f);
    for (uint64_t left = lead_frames; left > 0;) {
        const uint64_t n = std::min(left, block_frames);
        if (auto w = writer.write(std::span(zeros).first(n * channels)); !w)
            return std::unexpected(io_error(w.error()));
        left -= n;
    }
    // Whole frames only: any trailing bytes short of a frame are not read.
    const uint64_t frames = src.data_len / media::pcm::frame_bytes(src.layout);
    if (speed == 1.0) {
        if (auto r = media::pcm::copy_frames(trimmed, src.data_offset, src.data_len, src.layout, 0, frames, writer); !r)
            return std::unexpected(io_error(r.error()));
        if (auto r = writer.finish(); !r) return std::unexpected(io_error(r.error()));
        return {};
    }
    if (channels > max_resampled_channels)
        return std::unexpected(media::MediaError::parse(fmt::format("too many channels to resample: {}", channels)));
    std::vector<media::pcm::ChannelResampler> resamplers;
    for (std::size_t c = 0; c < channels; ++c) {
        // Each mono resampler takes rate*speed in and gives rate out, so N recorder frames become
        // about N/speed output frames.
        auto r = media::resample::Resampler::create(1, rate * speed, rate);
        if (!r)
            return std::unexpected(media::MediaError::parse(fmt::format("cannot resample by a speed of {}", speed)));
        resamplers.push_back(media::pcm::ChannelResampler{{}, std::move(*r), {}});
    }
    // The writer moves into the state, and finish_resample must run for it to be finished.
    media::pcm::ResampleState state{std::move(resamplers), {}, std::move(writer)};
    if (auto r = media::pcm::resample_frames(trimmed, src.data_offset, src.data_len, src.layout, 0, frames, state); !r)
        return std::unexpected(io_error(r.error()));
    if (auto r = media::pcm::finish_resample(state); !r) return std::unexpected(io_error(r.error()));
    return {};
}

}  // namespace

media::Result<void> write_synced_wav(const media::Tools& tools, const SyncedSound& sound, const fs::path& output,
                                     const fs::path& scratch) {
    // `!(speed > 0)` also rejects NaN, which fails every comparison.
    if (!(sound.speed > 0) || !std::isfinite(sound.speed) || !std::isfinite(sound.start_s))
        return std::unexpected(media::MediaError::parse("invalid sound alignment"));
    // No lead and no stretch: the trim alone is the result.
    if (sound.speed == 1.0 && sound.start_s >= 0)
        return media::trim_audio(tools, sound.source, sound.start_s, sound.duration_s, output);

    // Output seconds before the recorder's first sample.
    const double lead_s = std::clamp(-sound.start_s / sound.speed, 0.0, std::max(sound.duration_s, 0.0));
    RemoveOnExit scratch_files;
    scratch_files.add(scratch);
    // Output seconds after the lead, times speed, are recorder seconds: start -2 s, speed 1,
    // duration 10 s gives a 2 s lead and 8 s of body trimmed from 0.
    const double body_s = std::max(sound.duration_s - lead_s, 0.0) * sound.speed;
    if (auto r = media::trim_audio(tools, sound.source, std::max(sound.start_s, 0.0), body_s, scratch); !r) return r;
    const auto src = media::pcm_layout(scratch);
    if (!src) return std::unexpected(media::MediaError::parse("cannot read the trimmed recorder sound"));
    const auto rate = static_cast<uint32_t>(std::lround(src->sample_rate));
    // A 2 s lead at 48000 Hz gives 96000 silent frames.
    const auto lead_frames = synccore::num::round_to<uint64_t>(lead_s * rate);

    // Any early return below deletes the partial output, until keep() is called after success.
    RemoveOnExit failed_output;
    failed_output.add(output);
    auto writer = media::pcm::WavWriter::create(output, rate, static_cast<uint16_t>(src->layout.channels));
    if (!writer) return std::unexpected(media::MediaError::write_failed(writer.error(), output));
    if (auto r = fill_synced(*src, scratch, lead_frames, sound.speed, std::move(*writer), output); !r) return r;
    failed_output.keep();
    return {};
}

}  // namespace quillet::jobs
