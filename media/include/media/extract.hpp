// Turns any media file into mono f32 samples at a requested rate (the analysis uses 8000 Hz):
// built-in decoders first (WAV, AIFF, PCM and AAC inside MP4/QuickTime, the system audio
// decoders for common audio files), the external ffmpeg program only when they cannot handle the
// file. Rates are Hz; the built-in routes stream the file and hold only the mono output.
#pragma once

#include "media/mp4.hpp"
#include "media/pcm.hpp"
#include "media/tool_set.hpp"
#include "media/types.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace media {

// The built-in route's answer.
struct NativePcm {
    struct Ok {
        std::vector<float> samples;  // mono at the requested rate
    };
    struct Failed {
        std::string message;  // a recognised file whose reading broke
    };
    struct Unsupported {};  // no built-in decoder applies, or one that ffmpeg may replace failed
    std::variant<Ok, Failed, Unsupported> value;
};

// Mono samples at rate_hz: the built-in route, else ffmpeg; an empty or unreadable file is
// refused first (unusable_file's NoStreams or Io). Other errors: NeedsFfmpeg (no built-in
// decoder and no ffmpeg), Parse carrying the built-in reader's message (it broke and there is no
// ffmpeg), and the errors of extract_pcm_ffmpeg.
Result<std::vector<float>> extract_pcm(const Tools& tools, const std::filesystem::path& path, uint32_t rate_hz);

// The built-in route alone.
NativePcm extract_pcm_native(const std::filesystem::path& path, uint32_t rate_hz);

// The built-in route of a compressed file (AAC in a movie, the system decoders' audio files)
// streamed: the samples extract_pcm_native gives, handed to `take` block by block as they are
// decoded, so that hours of sound are never held whole. False when the file is of another kind
// or its decoding fails: extract_pcm then gives the answer, and the blocks already handed on are
// to be dropped.
bool stream_compressed_native(const std::filesystem::path& path, uint32_t rate_hz, const SampleSink& take);

// The built-in route of a file holding stored PCM (WAV, AIFF, PCM in a movie), in parts: each
// part is computed alone, on any thread; the parts in order, passed through finish(), are
// bit-identical to extract_pcm_native's samples. Compressed and other files have none (their
// decoders carry state from frame to frame).
class PcmParts {
  public:
    // None when the file is not such a file or its header cannot be read.
    static std::optional<PcmParts> open(const std::filesystem::path& path, uint32_t rate_hz);

    uint64_t samples() const { return samples_; }  // all parts together, before finish()
    // Samples [first, first + count) (within samples()) into out, which holds count floats.
    // Errors: I/O, or io_error when the file changed length since open.
    pcm::IoResult<void> read(uint64_t first, uint64_t count, float* out) const;
    // The same samples as a series of their own: no buffer of the caller's filled by a copy.
    pcm::IoResult<std::vector<float>> read(uint64_t first, uint64_t count) const;
    // The whole series placed as a player shows it (a movie's edit list); files without one as is.
    std::vector<float> finish(std::vector<float> samples) const;
    // True when finish() leaves the samples as they are (no movie timing to apply), so that the
    // parts may be used one by one without the whole series ever being held.
    bool finish_keeps_samples() const { return !track_; }

  private:
    PcmParts() = default;
    std::filesystem::path path_;
    std::vector<pcm::Region> regions_;
    pcm::PcmLayout layout_;
    double source_rate_hz_ = 0;
    uint32_t rate_hz_ = 0;
    uint64_t samples_ = 0;
    std::optional<mp4::AudioTrack> track_;  // movies only
};

// ffmpeg's decoding of the first audio stream, mixed to mono at rate_hz (its whole output is held
// before conversion; a trailing incomplete sample is ignored). Errors: NeedsFfmpeg without an
// ffmpeg path, Spawn, ToolFailed.
Result<std::vector<float>> extract_pcm_ffmpeg(const Tools& tools, const std::filesystem::path& path, uint32_t rate_hz);

}  // namespace media
