// File-producing audio operations of the export and sync jobs: cutting a time range of a clip's
// sound into a 24-bit WAV, copying a video with its sound replaced by a recorder's, and playing a
// recording faster or slower by a drift factor into a 24-bit WAV. Uncompressed WAV and AIFF
// sources are handled by the built-in readers and writer; everything else goes through ffmpeg.
// Times are seconds, rates Hz. Errors are MediaError values; an output path that is the same file
// as an input is refused before anything is written, and a failed call removes the output it
// wrote (an output that existed before the call and was left untouched stays). ffmpeg writes an
// output by its name, through whatever stands there: outputs belong in a folder nobody else can
// write, such as a private folder held open and named "/proc/self/fd/{n}/{name}" (the program
// gets that descriptor too, so the name cannot be turned elsewhere meanwhile).
#pragma once

#include "media/tool_set.hpp"
#include "media/tools.hpp"
#include "media/types.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace media {

// Probes a file (what it holds); used to read a source's sample rate and to check that a written
// video carries sound. An empty function means media::probe with the same tools (built-in
// readers, then ffprobe).
using ProbeFn = std::function<Result<Probe>(const std::filesystem::path&)>;

// Cuts duration_s seconds from start_s (negative starts count from 0) of the input's first sound
// stream into a 24-bit WAV at `output`. WAV/AIFF keep their channels and (rounded) rate; other
// files need ffmpeg (NeedsFfmpeg without it). Built-in I/O errors are MediaError::Parse.
Result<void> trim_audio(const Tools& tools, const std::filesystem::path& input, double start_s, double duration_s,
                        const std::filesystem::path& output);

// The path replace_audio writes for `output`: containers that cannot carry PCM sound (mp4, m4v,
// 3gp, 3g2, mpg, mpeg, m2t, mts, m2ts, any letter case) get the extension ".mov".
std::filesystem::path replaced_audio_path(const std::filesystem::path& output);

// Copies the video's first video stream unchanged with the sound replaced by the audio file's
// first sound stream as 16-bit PCM, lined up so that audio position offset_s meets the video's
// first frame (negative: the sound starts -offset_s after the video); ends with the shorter
// stream. Returns the path actually written (replaced_audio_path(output)). Always needs ffmpeg;
// fails with NoStreams when the written file has no sound stream.
Result<std::filesystem::path> replace_audio(const Tools& tools, const std::filesystem::path& video,
                                            const std::filesystem::path& audio, double offset_s,
                                            const std::filesystem::path& output, const ProbeFn& probe = {});

// Plays the input's sound `factor` times faster (1 + drift ppm x 1e-6) and writes it as a 24-bit
// WAV at out_rate_hz. WAV/AIFF through the built-in resampler (all channels); other files are
// decoded whole first (in a private folder beside the output, removed afterwards), at the probed source
// rate, which must be known (NoStreams when the probe finds no rate).
Result<void> resample_audio(const Tools& tools, const std::filesystem::path& input, uint32_t out_rate_hz,
                            const std::filesystem::path& output, double factor, const ProbeFn& probe = {});

// resample_audio's work cut into parts, each writing its own stretch of the output, that may run
// on any threads at once: the file is the same, bit for bit, whatever the parts and the threads.
class DriftResample {
  public:
    // Output frames per part (about 5 s at 48 kHz).
    static constexpr uint64_t part_frames = uint64_t{1} << 18;

    // Reads the input's layout (other files than WAV and AIFF are first decoded whole into a WAV in
    // a private folder "{decoded}-XXXXXX", made by mkdtemp and removed with its content when this
    // object goes, so that ffmpeg never writes through a planted link) and creates the output at its final
    // length. Errors as resample_audio's; the output is removed on every failure until finish().
    static Result<DriftResample> open(const Tools& tools, const std::filesystem::path& input, uint32_t out_rate_hz,
                                      const std::filesystem::path& output, double factor,
                                      const std::filesystem::path& decoded, const ProbeFn& probe = {});

    std::size_t parts() const;
    // Writes part i; each part once, on any thread. Built-in I/O errors are MediaError::Parse.
    Result<void> write_part(std::size_t i) const;
    // Completes the file once every part is written; from then on the output stays.
    Result<void> finish();

    DriftResample(DriftResample&&) noexcept;
    DriftResample& operator=(DriftResample&&) noexcept;
    ~DriftResample();

  private:
    struct State;
    explicit DriftResample(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace media
