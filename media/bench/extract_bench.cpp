// extract_pcm to 8 kHz of one hour of sound by the built-in route, per file kind (24-bit WAV,
// 16-bit PCM MOV, AAC MP4 stereo at 48 kHz, AAC mono at 44.1 kHz), beside the ffmpeg command line
// `ffmpeg -i F -vn -ac 1 -ar 8000 -f f32le -` in the same run: wall time per built-in extraction,
// "ffmpeg_s" the command line's, "x_ffmpeg" how many times faster the built-in route is, and the
// peak resident memory of a process doing one built-in extraction ("peak_rss_mb"). The hour-long
// files are made once by ffmpeg under the build tree and reused.
#include "media/extract.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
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

std::filesystem::path aac_mp4() {
    return hour_file("hour-48k-stereo-aac.mp4", "-c:a aac -b:a 192k");
}
std::filesystem::path pcm_mov() {
    return hour_file("hour-48k-stereo-s16.mov", "-c:a pcm_s16le");
}
std::filesystem::path wav() {
    return hour_file("hour-48k-stereo-s24.wav", "-c:a pcm_s24le");
}
std::filesystem::path aac_mono_44k1() {
    return hour_file("hour-44k1-mono-aac.mp4", "-ac 1 -ar 44100 -c:a aac -b:a 128k");
}

// Wall seconds of the ffmpeg command line decoding the file to 8 kHz mono f32 (output discarded).
double ffmpeg_seconds(const std::filesystem::path& path) {
    const std::string cmd =
        "ffmpeg -nostdin -v error -i '" + path.string() + "' -vn -ac 1 -ar 8000 -f f32le - > /dev/null";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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

void run(benchmark::State& state, const std::filesystem::path& path) {
    double builtin_s = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!extract_once(path, true)) {
            state.SkipWithError("extraction failed");
            return;
        }
        builtin_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    builtin_s /= static_cast<double>(state.iterations());
    double ffmpeg_s = 0;
    for (int i = 0; i < 2; ++i) ffmpeg_s += ffmpeg_seconds(path) / 2;
    state.counters["ffmpeg_s"] = ffmpeg_s;
    state.counters["x_ffmpeg"] = ffmpeg_s / builtin_s;
    state.counters["peak_rss_mb"] = child_peaks(path, true).self_mb;
    state.counters["realtime_factor"] =
        benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_extract_hour_wav_s24(benchmark::State& state) {
    run(state, wav());
}
void BM_extract_hour_pcm_mov(benchmark::State& state) {
    run(state, pcm_mov());
}
void BM_extract_hour_aac_mp4_stereo(benchmark::State& state) {
    run(state, aac_mp4());
}
void BM_extract_hour_aac_mono_44k1(benchmark::State& state) {
    run(state, aac_mono_44k1());
}

BENCHMARK(BM_extract_hour_wav_s24)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_extract_hour_pcm_mov)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_extract_hour_aac_mp4_stereo)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_extract_hour_aac_mono_44k1)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
