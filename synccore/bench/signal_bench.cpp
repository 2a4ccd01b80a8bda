// Speed of the engine's signal core: FFT sizes, envelope as a real-time factor, best_match
// pairs per second, drift over an hour's overlap, and the parallel pair correlation.
#include <benchmark/benchmark.h>

#include "../tests/signal_gen.hpp"  // shared with the tests
#include "synccore/correlate.hpp"
#include "synccore/drift.hpp"
#include "synccore/features.hpp"
#include "synccore/fft.hpp"
#include "synccore/pairs.hpp"

#include <algorithm>
#include <cmath>

namespace synccore {
namespace {

void fft_forward(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto re = testsig::noise(n, 1);
    std::vector<fft::Complex> data(n);
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < n; ++i) data[i] = fft::Complex(re[i], 0.0f);
        state.ResumeTiming();
        fft::fft(data, false);
        benchmark::DoNotOptimize(data.data());
    }
    state.counters["transforms/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(fft_forward)->Arg(512)->Arg(4096)->Arg(1 << 13)->Arg(1 << 17)->Arg(1 << 19)->Unit(benchmark::kMicrosecond);

void envelope_realtime(benchmark::State& state) {
    constexpr double seconds = 60.0;
    const auto audio = testsig::Bursts(seconds, 2).render(8000.0, seconds);
    for (auto _ : state) benchmark::DoNotOptimize(features::envelope(audio));
    // Seconds of audio analysed per second of wall time.
    state.counters["x_realtime"] =
        benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(envelope_realtime)->Unit(benchmark::kMillisecond);

// Two series of n/2 frames each, so the correlation runs at an n-point transform.
void best_match_pairs(benchmark::State& state) {
    const auto half = static_cast<std::size_t>(state.range(0)) / 2;
    const auto base = testsig::noise(half + 500, 3);
    const std::vector<float> a(base.begin(), base.begin() + long(half));
    const std::vector<float> b(base.begin() + 500, base.end());
    for (auto _ : state) benchmark::DoNotOptimize(correlate::best_match(a, b, 250));
    state.counters["pairs/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(best_match_pairs)->Arg(1 << 13)->Arg(1 << 17)->Arg(1 << 19)->Unit(benchmark::kMillisecond);

void drift_one_hour(benchmark::State& state) {
    constexpr std::size_t hour = 225000;  // frames
    const auto a = testsig::noise(hour, 4);
    for (auto _ : state) {
        const auto r = drift::estimate(a, a, 0.0f);
        if (!r) state.SkipWithError("no estimate");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(drift_one_hour)->Unit(benchmark::kMillisecond);

// Ten hours of overlap, b drifting 20 ppm against a under noise of its own, with the RMS levels
// that gate the windows: the robust line takes a median of every window's slopes to the others.
void drift_ten_hours(benchmark::State& state) {
    constexpr std::size_t frames = 2250000;
    const auto a = testsig::noise(frames, 4);
    const auto hiss = testsig::noise(frames, 9);
    std::vector<float> b(frames);
    for (std::size_t i = 0; i < frames; ++i) b[i] = a[std::min(frames - 1, i + i / 50000)] + 0.5f * hiss[i];  // 20 ppm
    std::vector<float> a_rms(frames), b_rms(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        a_rms[i] = std::fabs(a[i]);
        b_rms[i] = std::fabs(b[i]);
    }
    for (auto _ : state) {
        const auto r = drift::estimate(a, b, 0.0f, a_rms, b_rms);
        if (!r) state.SkipWithError("no estimate");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(drift_ten_hours)->Unit(benchmark::kMillisecond)->Iterations(3);

// 40 clips of 5 minutes on 4 tracks: every pair of clips on different tracks.
void correlate_pairs_workers(benchmark::State& state) {
    constexpr std::size_t clip_count = 40, clip_frames = 18750;
    const auto base = testsig::noise(clip_frames + 100 * clip_count, 5);
    std::vector<ClipInput> clips(clip_count);
    for (std::size_t i = 0; i < clip_count; ++i) {
        clips[i].features.assign(base.begin() + long(100 * i), base.begin() + long(100 * i + clip_frames));
        clips[i].track = uint32_t(i % 4);
    }
    std::vector<ClipPair> pairs;
    for (uint32_t i = 0; i < clip_count; ++i)
        for (uint32_t j = i + 1; j < clip_count; ++j)
            if (clips[i].track != clips[j].track) pairs.emplace_back(i, j);
    const CancelFlag cancel{false};
    for (auto _ : state)
        benchmark::DoNotOptimize(
            correlate_pairs(clips, pairs, 250, std::size_t(state.range(0)), cancel, [](uint64_t, uint64_t) {}));
    state.counters["pairs"] = double(pairs.size());
    state.counters["pairs/s"] =
        benchmark::Counter(double(pairs.size() * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(correlate_pairs_workers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace synccore
