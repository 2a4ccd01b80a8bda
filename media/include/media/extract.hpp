// Turns any media file into mono f32 samples at a requested rate (the analysis uses 8000 Hz):
// built-in decoders first (WAV, AIFF, PCM and AAC inside MP4/QuickTime, the system audio
// decoders for common audio files), the external ffmpeg program only when they cannot handle the
// file. Rates are Hz; the built-in routes stream the file and hold only the mono output.
#pragma once

#include "media/tool_set.hpp"
#include "media/types.hpp"

#include <cstdint>
#include <filesystem>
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
    struct Unsupported {};    // no built-in decoder applies, or one that ffmpeg may replace failed
    std::variant<Ok, Failed, Unsupported> value;
};

// Mono samples at rate_hz: the built-in route, else ffmpeg. Errors: NeedsFfmpeg (no built-in
// decoder and no ffmpeg), Parse carrying the built-in reader's message (it broke and there is no
// ffmpeg), and the errors of extract_pcm_ffmpeg.
Result<std::vector<float>> extract_pcm(const Tools& tools, const std::filesystem::path& path, uint32_t rate_hz);

// The built-in route alone.
NativePcm extract_pcm_native(const std::filesystem::path& path, uint32_t rate_hz);

// ffmpeg's decoding of the first audio stream, mixed to mono at rate_hz (its whole output is held
// before conversion; a trailing incomplete sample is ignored). Errors: NeedsFfmpeg without an
// ffmpeg path, Spawn, ToolFailed.
Result<std::vector<float>> extract_pcm_ffmpeg(const Tools& tools, const std::filesystem::path& path, uint32_t rate_hz);

}  // namespace media
