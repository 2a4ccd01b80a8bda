// extract_pcm to 8 kHz of one hour of 48 kHz stereo sound, by the built-in route and by the
// ffmpeg route, for an AAC MP4 and a 16-bit PCM MOV: wall time per extraction, and the peak
// resident memory of a process doing one extraction ("peak_rss_mb") and of the ffmpeg process it
// runs ("ffmpeg_peak_rss_mb", 0 for the built-in route). The hour-long files are made once by
// ffmpeg under the build tree and reused.
#include "media/extract.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uint32_t target_rate_hz = 8000;
constexpr size_t hour_samples = 3600 * target_rate_hz;

const media::Tools tools{"/usr/bin/ffprobe", "/usr/bin/ffmpeg"};

// The hour-long file `name`, made by ffmpeg with `codec_args` unless it is already there.
std::filesystem::path hour_file(const std::string& name, const std::string& codec_args) {
    const auto dir = std::filesystem::path(QUILLET_FIXTURE_DIR).parent_path() / "bench-media";
    const auto path = dir / name;
    if (std::filesystem::exists(path)) return path;
    std::filesystem::create_directories(dir);
    const auto tmp = dir / ("tmp." + name);
    // Two tones a fifth apart, one per channel, with a little noise.
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=3600' "
        "-f lavfi -i 'sine=frequency=660:sample_rate=48000:duration=3600' "
        "-f lavfi -i 'anoisesrc=color=pink:amplitude=0.05:sample_rate=48000:duration=3600:seed=3' "
        "-filter_complex '[0][2]amix=inputs=2[l];[1][2]amix=inputs=2[r];[l][r]amerge=inputs=2[a]' -map '[a]' " +
        codec_args + " '" + tmp.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make " + path.string());
    std::filesystem::rename(tmp, path);
    return path;
}

std::filesystem::path aac_mp4() { return hour_file("hour-48k-stereo-aac.mp4", "-c:a aac -b:a 192k"); }
std::filesystem::path pcm_mov() { return hour_file("hour-48k-stereo-s16.mov", "-c:a pcm_s16le"); }

bool extract_once(const std::filesystem::path& path, bool builtin) {
    if (builtin) {
        const media::NativePcm n = media::extract_pcm_native(path, target_rate_hz);
        const auto* ok = std::get_if<media::NativePcm::Ok>(&n.value);
        return ok && ok->samples.size() == hour_samples;
    }
    const auto s = media::extract_pcm_ffmpeg(tools, path, target_rate_hz);
    return s && s->size() >= hour_samples;
}

struct Peaks {
    double self_mb = -1;
    double tool_mb = -1;
};

// Peak resident memory of a child process doing one extraction, and of the programs it ran.
Peaks child_peaks(const std::filesystem::path& path, bool builtin) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const bool ok = extract_once(path, builtin);
        rusage children{};
        ::getrusage(RUSAGE_CHILDREN, &children);
        const double tool_mb = static_cast<double>(children.ru_maxrss) / 1024.0;
        const ssize_t written = ::write(fds[1], &tool_mb, sizeof tool_mb);
        ::_exit(ok && written == sizeof tool_mb ? 0 : 1);
    }
    ::close(fds[1]);
    Peaks p;
    double tool_mb = 0;
    const bool got = pid > 0 && ::read(fds[0], &tool_mb, sizeof tool_mb) == sizeof tool_mb;
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !got)
        return p;
    p.self_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    p.tool_mb = tool_mb;
    return p;
}

void run(benchmark::State& state, const std::filesystem::path& path, bool builtin) {
    for (auto _ : state) {
        if (!extract_once(path, builtin)) {
            state.SkipWithError("extraction failed");
            return;
        }
    }
    const Peaks peaks = child_peaks(path, builtin);
    state.counters["peak_rss_mb"] = peaks.self_mb;
    state.counters["ffmpeg_peak_rss_mb"] = peaks.tool_mb;
    state.counters["realtime_factor"] =
        benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_extract_pcm_hour_aac_mp4_builtin(benchmark::State& state) { run(state, aac_mp4(), true); }
void BM_extract_pcm_hour_aac_mp4_ffmpeg(benchmark::State& state) { run(state, aac_mp4(), false); }
void BM_extract_pcm_hour_pcm_mov_builtin(benchmark::State& state) { run(state, pcm_mov(), true); }
void BM_extract_pcm_hour_pcm_mov_ffmpeg(benchmark::State& state) { run(state, pcm_mov(), false); }

BENCHMARK(BM_extract_pcm_hour_aac_mp4_builtin)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_extract_pcm_hour_aac_mp4_ffmpeg)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_extract_pcm_hour_pcm_mov_builtin)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_extract_pcm_hour_pcm_mov_ffmpeg)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
