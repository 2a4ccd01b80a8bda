#include "media/edit.hpp"

#include "media/audio_decode.hpp"

#include "media/pcm.hpp"
#include "media/pcm_source.hpp"
#include "media/probe.hpp"
#include "media/resample.hpp"

#include <fmt/format.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace media {
namespace fs = std::filesystem;

// Named, not anonymous: the parted resampling keeps its guards in its state.
namespace edit_files {

// Removes a failed call's output unless the call committed it. A file that existed before the call
// is removed only when its size or modification time changed (it was truncated or partly
// written); one the call never touched stays.
class OutputGuard {
  public:
    explicit OutputGuard(fs::path path) : path_(std::move(path)) {
        std::error_code ec;
        existed_ = fs::exists(fs::symlink_status(path_, ec));
        before_ = stamp(ec);
    }
    ~OutputGuard() {
        if (committed_) return;
        std::error_code ec;
        if (existed_) {
            const auto now = stamp(ec);
            if (ec || now == before_) return;
        }
        fs::remove(path_, ec);
    }
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;
    void commit() { committed_ = true; }

  private:
    using Stamp = std::pair<fs::file_time_type, std::uintmax_t>;
    Stamp stamp(std::error_code& ec) const {
        const auto time = fs::last_write_time(path_, ec);
        if (ec) return {};
        const auto size = fs::file_size(path_, ec);
        return {time, size};
    }

    fs::path path_;
    Stamp before_{};
    bool existed_ = false;
    bool committed_ = false;
};

// A folder of this process's own for what a program such as ffmpeg writes by name: made by
// mkdtemp (mode 0700, a name no one can foresee), so that nothing planted beforehand can turn the
// program's output into a write through a link. Removed, with what it holds, when this goes.
class PrivateFolder {
  public:
    PrivateFolder() = default;
    ~PrivateFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    // Makes "{prefix}-XXXXXX" (the six letters random); the error of mkdtemp.
    std::error_code make(const fs::path& prefix) {
        std::string name = prefix.string() + "-XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) return {errno, std::system_category()};
        path_ = name;
        return {};
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

}  // namespace edit_files

using edit_files::OutputGuard;
using edit_files::PrivateFolder;

namespace {

// The decoded copy's name in its private folder.
constexpr std::string_view decoded_name = "decoded.wav";

// Most input samples per second (rate x channels) drift resampling takes: 32 channels at
// 192 kHz. The work grows with it, and a crafted header may state any pair.
constexpr double max_resample_rate_channels = 192000.0 * 32;

// Containers whose muxers cannot carry PCM sound (or, for MPEG-TS, carry it only as data).
constexpr std::array<std::string_view, 9> no_pcm_exts = {"mp4",  "m4v", "3gp", "3g2", "mpg",
                                                         "mpeg", "m2t", "mts", "m2ts"};

// The extension without its dot, lower-cased in ASCII.
std::string lower_ext(const fs::path& p) {
    std::string ext = p.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// round(x) half away from zero as a frame count: not-a-number and negative values give 0,
// values beyond the range saturate.
uint64_t round_count(double x) {
    if (!(x > 0)) return 0;
    if (x >= 18446744073709549568.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(std::floor(x + 0.5));
}

// Refuses an output that is the same file as an input (writing it would truncate the input).
Result<void> refuse_same_file(const fs::path& output, std::initializer_list<const fs::path*> inputs) {
    for (const fs::path* in : inputs) {
        std::error_code ec;
        if (fs::equivalent(output, *in, ec))
            return std::unexpected(MediaError::parse(
                fmt::format("output is the same file as the input: {}", utf8_lossy(output.native()))));
    }
    return {};
}

// Makes ffmpeg take the first sound stream, the one probing and extraction use: inserts
// "-map 0:a:0" after "-vn" (before the output when there is no "-vn").
std::vector<std::string> with_first_audio(std::vector<std::string> args) {
    auto at = std::find(args.begin(), args.end(), "-vn");
    at = at == args.end() ? args.end() - 1 : at + 1;
    args.insert(at, {"-map", "0:a:0"});
    return args;
}

Result<Probe> run_probe(const ProbeFn& probe, const Tools& tools, const fs::path& path) {
    return probe ? probe(path) : media::probe(tools, path);
}

// Runs ffmpeg writing `output`; Spawn, ToolFailed, the full disk of the output's folder, or success.
Result<void> run_ffmpeg(const fs::path& ffmpeg, const std::vector<std::string>& args, const fs::path& output) {
    auto run = tools::run_tool(ffmpeg, args);
    if (!run) return std::unexpected(MediaError::tool_write_failed(std::move(run.error()), output));
    return {};
}

// A failed copy from `input` into the writer: the output's error when writing failed, else the
// input's.
MediaError copy_failed(const std::error_code& ec, const fs::path& input, const pcm::WavWriter& writer,
                       const fs::path& output) {
    return writer.write_failed() ? MediaError::write_failed(ec, output) : MediaError::read_failed(ec, input);
}

Result<void> trim_native(const PcmSource& src, const fs::path& input, double start_s, double duration_s,
                         const fs::path& output) {
    const double rate = std::round(src.sample_rate);
    const uint64_t first = round_count(std::max(std::isnan(start_s) ? 0.0 : start_s, 0.0) * rate);
    const uint64_t count = round_count(rate * duration_s);
    auto writer =
        pcm::WavWriter::create(output, static_cast<uint32_t>(rate), static_cast<uint16_t>(src.layout.channels));
    if (!writer) return std::unexpected(MediaError::write_failed(writer.error(), output));
    if (auto r = pcm::copy_frames(input, src.data_offset, src.data_len, src.layout, first, count, *writer); !r)
        return std::unexpected(copy_failed(r.error(), input, *writer, output));
    if (auto r = writer->finish(); !r) return std::unexpected(MediaError::write_failed(r.error(), output));
    return {};
}

// The sound decoded here by the system's decoders (the ones ffmpeg uses) into a 24-bit WAV at its
// own rate, all channels: no program to start and no second pass over the file. None when they
// do not open the file (or a cancel of the calling thread's scope stopped them).
std::optional<PcmSource> decode_here(const fs::path& input, const fs::path& decoded) {
    std::optional<pcm::WavWriter> writer;
    const auto read =
        audio_decode::stream_file_interleaved(input, [&](std::span<const float> block, uint32_t channels, int rate_hz) {
            if (tools::CancelScope::cancelled()) return false;
            if (!writer) {
                auto made =
                    pcm::WavWriter::create(decoded, static_cast<uint32_t>(rate_hz), static_cast<uint16_t>(channels));
                if (!made) return false;
                writer = std::move(*made);
            }
            return writer->write(block).has_value();
        });
    if (!read || !writer || !writer->finish()) return std::nullopt;
    return pcm_layout(decoded);
}

// The input's samples as resampling reads them: the file itself when it is WAV or AIFF, else its
// sound decoded whole at its own rate into a WAV in `folder`, a private folder made from
// `decoded` (here when the system's decoders open it, else by ffmpeg).
Result<PcmSource> resample_source(const Tools& tools, const fs::path& input, const fs::path& decoded,
                                  PrivateFolder& folder, const ProbeFn& probe) {
    if (const auto src = pcm_layout(input)) return *src;
    if (!tools.ffmpeg) return std::unexpected(MediaError::needs_ffmpeg());
    auto facts = run_probe(probe, tools, input);
    if (!facts) return std::unexpected(facts.error());
    // An unknown rate cannot be guessed: a wrong one would change the speed of the whole file.
    if (facts->sample_rate == 0) return std::unexpected(MediaError::no_streams());
    if (const auto ec = folder.make(decoded)) return std::unexpected(MediaError::write_failed(ec, decoded));
    const fs::path copy = folder.path() / decoded_name;
    if (auto here = decode_here(input, copy)) return *here;
    // ffmpeg's asetrate takes whole hertz, which rounds a drift to steps of about 21 ppm at
    // 48 kHz (up to 37 ms over an hour): ffmpeg only decodes the sound to PCM at its own rate,
    // and the built-in resampler applies the exact factor.
    if (auto r = run_ffmpeg(*tools.ffmpeg,
                            with_first_audio({"-v", "error", "-nostdin", "-y", "-i", input.string(), "-vn", "-c:a",
                                              "pcm_s24le", copy.string()}),
                            decoded);
        !r)
        return std::unexpected(r.error());
    const auto src = pcm_layout(copy);
    if (!src) return std::unexpected(MediaError::no_streams());
    return *src;
}

}  // namespace

Result<void> trim_audio(const Tools& tools, const fs::path& input, double start_s, double duration_s,
                        const fs::path& output) {
    if (auto same = refuse_same_file(output, {&input}); !same) return same;
    const auto src = pcm_layout(input);
    if (!src && !tools.ffmpeg) return std::unexpected(MediaError::needs_ffmpeg());
    OutputGuard guard(output);
    Result<void> done;
    if (src) {
        done = trim_native(*src, input, start_s, duration_s, output);
    } else {
        const double start = std::isnan(start_s) ? 0.0 : std::max(start_s, 0.0);
        done = run_ffmpeg(*tools.ffmpeg, with_first_audio(tools::trim_args(input, start, duration_s, output)), output);
    }
    if (done) guard.commit();
    return done;
}

fs::path replaced_audio_path(const fs::path& output) {
    const std::string ext = lower_ext(output);
    if (std::find(no_pcm_exts.begin(), no_pcm_exts.end(), ext) == no_pcm_exts.end()) return output;
    fs::path written = output;
    written.replace_extension(".mov");
    return written;
}

Result<fs::path> replace_audio(const Tools& tools, const fs::path& video, const fs::path& audio, double offset_s,
                               const fs::path& output, const ProbeFn& probe) {
    if (!tools.ffmpeg) return std::unexpected(MediaError::needs_ffmpeg());
    fs::path written = replaced_audio_path(output);
    if (auto same = refuse_same_file(written, {&video, &audio}); !same) return std::unexpected(same.error());
    auto args = tools::replace_audio_args(video, audio, offset_s, written);
    // MXF carries only 48 kHz sound; a 44.1 kHz recorder would make the muxer fail.
    if (lower_ext(written) == "mxf") args.insert(args.end() - 1, {"-ar", "48000"});
    OutputGuard guard(written);
    if (auto run = run_ffmpeg(*tools.ffmpeg, args, written); !run) return std::unexpected(run.error());
    // Some muxers accept PCM and store it as a data stream: the copy would be silent.
    auto facts = run_probe(probe, tools, written);
    if (!facts) return std::unexpected(facts.error());
    if (!facts->has_audio) return std::unexpected(MediaError::no_streams());
    guard.commit();
    return written;
}

struct DriftResample::State {
    fs::path output;
    fs::path samples_path;  // the input, or its decoded copy
    PcmSource source;
    uint64_t frames = 0;  // input frames the file holds
    std::optional<resample::Resampler> resampler;
    std::optional<pcm::WavWriter> writer;
    uint64_t outputs = 0;
    OutputGuard output_guard;
    PrivateFolder decoded_folder;

    // The decoded copy never stays; the output stays once finished.
    explicit State(const fs::path& out) : output(out), output_guard(out) {}
};

DriftResample::DriftResample(std::unique_ptr<State> state) : state_(std::move(state)) {}
DriftResample::DriftResample(DriftResample&&) noexcept = default;
DriftResample& DriftResample::operator=(DriftResample&&) noexcept = default;
DriftResample::~DriftResample() = default;

Result<DriftResample> DriftResample::open(const Tools& tools, const fs::path& input, uint32_t out_rate_hz,
                                          const fs::path& output, double factor, const fs::path& decoded,
                                          const ProbeFn& probe) {
    if (auto same = refuse_same_file(output, {&input}); !same) return std::unexpected(same.error());
    if (!pcm_layout(input) && !tools.ffmpeg) return std::unexpected(MediaError::needs_ffmpeg());
    auto state = std::make_unique<State>(output);
    auto src = resample_source(tools, input, decoded, state->decoded_folder, probe);
    if (!src) return std::unexpected(src.error());
    state->samples_path = state->decoded_folder.path().empty() ? input : state->decoded_folder.path() / decoded_name;
    state->source = *src;
    const double in_rate_hz = src->sample_rate * factor;
    if (in_rate_hz * src->layout.channels > max_resample_rate_channels)
        return std::unexpected(
            MediaError::parse(fmt::format("cannot resample {} channels at {} Hz", src->layout.channels, in_rate_hz)));
    state->resampler = resample::Resampler::create(1, in_rate_hz, out_rate_hz);
    if (!state->resampler)
        return std::unexpected(
            MediaError::parse(fmt::format("cannot resample from {} Hz to {} Hz", in_rate_hz, out_rate_hz)));
    // The frames the file holds, whatever its header claims beyond them.
    std::error_code ec;
    const uint64_t file_len = fs::file_size(state->samples_path, ec);
    if (ec) return std::unexpected(MediaError::read_failed(ec, state->samples_path));
    const uint64_t held = file_len > src->data_offset ? std::min(src->data_len, file_len - src->data_offset) : 0;
    state->frames = held / pcm::frame_bytes(src->layout);
    state->outputs = state->resampler->outputs_for(state->frames);
    auto writer = pcm::WavWriter::create(output, out_rate_hz, static_cast<uint16_t>(src->layout.channels));
    if (!writer) return std::unexpected(MediaError::write_failed(writer.error(), output));
    if (auto r = writer->reserve_frames(state->outputs); !r)
        return std::unexpected(MediaError::write_failed(r.error(), output));
    state->writer = std::move(*writer);
    return DriftResample(std::move(state));
}

std::size_t DriftResample::parts() const {
    return static_cast<std::size_t>((state_->outputs + part_frames - 1) / part_frames);
}

Result<void> DriftResample::write_part(std::size_t i) const {
    const State& s = *state_;
    const uint64_t first = uint64_t{i} * part_frames;
    auto samples = pcm::resample_part(s.samples_path, s.source.data_offset, s.frames, s.source.layout, *s.resampler,
                                      first, part_frames);
    if (!samples) return std::unexpected(MediaError::read_failed(samples.error(), s.samples_path));
    if (auto r = s.writer->write_at(first, *samples); !r)
        return std::unexpected(MediaError::write_failed(r.error(), s.output));
    return {};
}

Result<void> DriftResample::finish() {
    if (auto r = state_->writer->finish(); !r)
        return std::unexpected(MediaError::write_failed(r.error(), state_->output));
    state_->output_guard.commit();
    return {};
}

Result<void> resample_audio(const Tools& tools, const fs::path& input, uint32_t out_rate_hz, const fs::path& output,
                            double factor, const ProbeFn& probe) {
    auto job = DriftResample::open(tools, input, out_rate_hz, output, factor, output.string() + ".decoded.wav", probe);
    if (!job) return std::unexpected(job.error());
    for (std::size_t i = 0; i < job->parts(); ++i)
        if (auto r = job->write_part(i); !r) return r;
    return job->finish();
}

}  // namespace media
