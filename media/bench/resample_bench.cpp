// Resampler speed for the analysis path: 48 kHz stereo mixed to mono and brought to 8 kHz.
// The "realtime_factor" counter is seconds of audio processed per second of wall time.
#include "media/edit.hpp"
#include "media/pcm.hpp"
#include "media/resample.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

void BM_resample_48k_stereo_to_8k_mono(benchmark::State& state) {
    constexpr std::size_t block_frames = 16384;
    constexpr double seconds = 60;
    const std::size_t frames = static_cast<std::size_t>(48000 * seconds);
    std::vector<float> stereo(2 * frames);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (auto& x : stereo) x = dist(rng);
    std::vector<float> mono(block_frames);
    std::vector<float> out;
    out.reserve(frames / 6 + 16);
    for (auto _ : state) {
        auto r = media::resample::Resampler::create(0, 48000, 8000);
        out.clear();
        for (std::size_t f0 = 0; f0 < frames; f0 += block_frames) {
            const std::size_t n = std::min(block_frames, frames - f0);
            for (std::size_t i = 0; i < n; ++i) mono[i] = 0.5f * (stereo[2 * (f0 + i)] + stereo[2 * (f0 + i) + 1]);
            r->push(std::span(mono.data(), n), out);
        }
        r->finish(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["realtime_factor"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_resample_48k_stereo_to_8k_mono)->Unit(benchmark::kMillisecond);

// One minute of mono at a rate that is not a whole multiple of 8 kHz (44.1 kHz: the phases repeat
// every 80 outputs), in the long blocks the decoders push.
void BM_resample_mono_to_8k(benchmark::State& state) {
    constexpr std::size_t block_frames = 65536;
    constexpr double seconds = 60;
    const double rate_hz = static_cast<double>(state.range(0));
    const auto frames = static_cast<std::size_t>(rate_hz * seconds);
    std::vector<float> in(frames);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (auto& x : in) x = dist(rng);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(8000 * seconds) + 16);
    for (auto _ : state) {
        auto r = media::resample::Resampler::create(0, rate_hz, 8000);
        out.clear();
        for (std::size_t f0 = 0; f0 < frames; f0 += block_frames)
            r->push(std::span(in).subspan(f0, std::min(block_frames, frames - f0)), out);
        r->finish(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["realtime_factor"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_resample_mono_to_8k)->Arg(44100)->Arg(22050)->Arg(88200)->Unit(benchmark::kMillisecond);

// Drift correction: quality 1, 100 ppm, one channel at 48 kHz.
void BM_resample_drift_100ppm(benchmark::State& state) {
    constexpr double seconds = 10;
    const std::size_t n = static_cast<std::size_t>(48000 * seconds);
    std::vector<float> in(n);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (auto& x : in) x = dist(rng);
    std::vector<float> out;
    out.reserve(n + 16);
    for (auto _ : state) {
        auto r = media::resample::Resampler::create(1, 48004.8, 48000);
        out.clear();
        for (std::size_t i = 0; i < n; i += 8192)
            r->push(std::span(in).subspan(i, std::min<std::size_t>(8192, n - i)), out);
        r->finish(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["realtime_factor"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_resample_drift_100ppm)->Unit(benchmark::kMillisecond);

// Drift correction of a whole file as the sync job runs it: one minute of 48 kHz stereo (24-bit
// WAV) read, resampled at 100 ppm and written as a 24-bit WAV.
void BM_resample_audio_drift_file(benchmark::State& state) {
    constexpr double seconds = 60;
    const auto frames = static_cast<std::size_t>(48000 * seconds);
    const auto dir = std::filesystem::temp_directory_path() / ("quillet-drift-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto in = dir / "in.wav", out = dir / "out.wav";
    {
        std::vector<float> stereo(2 * frames);
        std::mt19937 rng(4);
        std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
        for (auto& x : stereo) x = dist(rng);
        auto w = media::pcm::WavWriter::create(in, 48000, 2);
        if (!w || !w->write(stereo) || !w->finish()) {
            state.SkipWithError("cannot write the input");
            return;
        }
    }
    for (auto _ : state) {
        if (!media::resample_audio(media::Tools{}, in, 48000, out, 1.0001)) state.SkipWithError("resample failed");
    }
    state.counters["realtime_factor"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_resample_audio_drift_file)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
