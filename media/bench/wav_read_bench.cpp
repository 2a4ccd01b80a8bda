// wav::read_mono of a one-hour 48 kHz 24-bit stereo WAV to 8 kHz: wall time per read and the
// peak resident memory of a process doing one read ("peak_rss_mb"). The file (about 1 GiB) is
// generated once under the build tree and reused.
#include "media/pcm.hpp"
#include "media/wav.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <random>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uint32_t rate_hz = 48000;
constexpr uint32_t hour_frames = 3600 * rate_hz;

// Writes the hour-long file unless it is already there (written to a temporary name first).
std::filesystem::path hour_file() {
    const auto dir = std::filesystem::path(QUILLET_FIXTURE_DIR).parent_path() / "bench-media";
    const auto path = dir / "hour-48k-s24-stereo.wav";
    const uint64_t expected_size = 80 + uint64_t{hour_frames} * 6;
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) == expected_size) return path;
    std::filesystem::create_directories(dir);
    const auto tmp = dir / "hour-48k-s24-stereo.wav.tmp";
    auto w = media::pcm::WavWriter::create(tmp, rate_hz, 2);
    if (!w) throw std::runtime_error("cannot create " + tmp.string());
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::vector<float> block(2 * rate_hz);
    for (uint32_t s = 0; s < 3600; ++s) {
        for (uint32_t i = 0; i < rate_hz; ++i) {
            const float tone = 0.4f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / rate_hz);
            block[2 * i] = tone + noise(rng);
            block[2 * i + 1] = -tone + noise(rng);
        }
        if (!w->write(block)) throw std::runtime_error("cannot write " + tmp.string());
    }
    if (!w->finish()) throw std::runtime_error("cannot finish " + tmp.string());
    std::filesystem::rename(tmp, path);
    return path;
}

// Peak resident memory in MiB of a child process that does one read.
double child_peak_rss_mb(const std::filesystem::path& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto m = media::wav::read_mono(path, 8000);
        ::_exit(m && *m && (*m)->size() == hour_frames / 6 ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_wav_read_mono_hour_48k_s24_stereo_to_8k(benchmark::State& state) {
    const auto path = hour_file();
    std::size_t samples = 0;
    for (auto _ : state) {
        auto m = media::wav::read_mono(path, 8000);
        if (!m || !*m) {
            state.SkipWithError("read_mono failed");
            return;
        }
        samples = (*m)->size();
        benchmark::DoNotOptimize((*m)->data());
    }
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["peak_rss_mb"] = child_peak_rss_mb(path);
    state.counters["realtime_factor"] =
        benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_wav_read_mono_hour_48k_s24_stereo_to_8k)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
