// Speed of the synchronisation run. BM_sync_run: the whole run on a generated one-hour shoot
// of 200 clips across 5 tracks (feature level: slices of one random onset series, clock errors
// and jitter per track), with the correlation workers the machine allows and with one;
// BM_sync_pairs_only: the pair correlation of the same shoot alone, so that the difference is
// the rest of the run. "peak_growth_mb" is how far one run raises the peak resident memory of
// a fresh process forked from this one ("rss_mb": this process, shoot included).
// BM_pairs_spectra: the pair correlation at 100, 200 and 400 clips with and without shared
// transforms.
// BM_window_search: a one-hour clip against a five-minute clip, searched by best_match_in in
// windows of 4 s and 120 s around the true lag, and by best_match over every lag.
// BM_long_clips_without_drift: the run on 18 twenty-minute clips of six devices on one clock
// (three after one another each, over an hour): no whole-clip match leaves doubt, so none is
// matched along its overlap as well.
#include "synccore/correlate.hpp"
#include "synccore/pairs.hpp"
#include "synccore/sync.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace synccore;

constexpr double fps = 62.5;

std::vector<float> onset_world(uint32_t seed, std::size_t frames) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uni(0.0f, 1.0f);
    std::vector<float> w(frames);
    float level = 0.0f;
    for (auto& v : w) {
        level *= 0.6f;
        if (uni(rng) < 0.12f) level += 0.5f + 3.0f * uni(rng);
        v = level - 0.9f;
    }
    return w;
}

std::vector<float> cut(const std::vector<float>& w, std::size_t start, std::size_t frames, std::mt19937& rng) {
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> c(frames);
    for (std::size_t k = 0; k < frames; ++k) c[k] = (start + k < w.size() ? w[start + k] : 0.0f) + noise(rng);
    return c;
}

// 5 tracks of per_track clips each (30 to 120 s, a few seconds apart), over one hour for 40.
std::vector<ClipInput> make_shoot(int per_track) {
    const auto w = onset_world(3, static_cast<std::size_t>(225000) * static_cast<std::size_t>(per_track) / 40);
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> len_s(30.0, 120.0), gap_s(2.0, 18.0), jitter_s(-0.5, 0.5);
    std::vector<ClipInput> out;
    for (uint32_t t = 0; t < 5; ++t) {
        const double clock_error_s = 600.0 * t - 1000.0;
        double at_s = gap_s(rng) * t;
        for (int k = 0; k < per_track; ++k) {
            const double len = len_s(rng);
            ClipInput c;
            c.id = "t" + std::to_string(t) + "c" + std::to_string(k);
            c.track = t;
            c.order_key = static_cast<uint32_t>(out.size());
            c.recorded_s = 50000.0 + at_s + clock_error_s + jitter_s(rng);
            c.features = cut(w, static_cast<std::size_t>(at_s * fps), static_cast<std::size_t>(len * fps), rng);
            c.rms.assign(c.features.size(), 0.05f);
            out.push_back(std::move(c));
            at_s += len + gap_s(rng);
        }
    }
    return out;
}

const std::vector<ClipInput>& hour_shoot() {
    static const std::vector<ClipInput> clips = make_shoot(40);
    return clips;
}

// Every pair of clips on different tracks.
std::vector<ClipPair> cross_track_pairs(const std::vector<ClipInput>& clips) {
    std::vector<ClipPair> pairs;
    for (uint32_t i = 0; i < clips.size(); ++i)
        for (uint32_t j = i + 1; j < clips.size(); ++j)
            if (clips[i].track != clips[j].track) pairs.emplace_back(i, j);
    return pairs;
}

// A field of /proc/self/status in MB ("VmRSS", "VmHWM"), 0 when it cannot be read.
double status_mb(const char* field) {
    double kb = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        const std::size_t n = std::strlen(field);
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::atof(line + n + 1);
        std::fclose(f);
    }
    return kb / 1024.0;
}

// How far one run of the body raises the resident memory of a fresh process forked from this
// one (its peak minus its resident memory at the start), MB; -1 when it cannot be measured.
template <typename F>
double child_peak_growth_mb(F body) {
    int fds[2];
    if (pipe(fds) != 0) return -1.0;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const double start = status_mb("VmRSS");
        body();
        const double growth = status_mb("VmHWM") - start;
        if (write(fds[1], &growth, sizeof growth) != sizeof growth) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    double growth = -1.0;
    if (pid < 0 || read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1.0;
    close(fds[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    return growth;
}

void BM_sync_run(benchmark::State& state) {
    const auto& clips = hour_shoot();
    const std::optional<unsigned> procs =
        state.range(0) == 0 ? processor_count() : std::optional<unsigned>(static_cast<unsigned>(state.range(0)));
    CancelFlag cancel{false};
    SyncOptions options;
    options.drift_correction = true;
    SyncResult r;
    for (auto _ : state) {
        r = sync(clips, options, cancel, nullptr, procs);
        benchmark::DoNotOptimize(r);
    }
    std::size_t synced = 0;
    for (const auto& c : r.clips) synced += c.status == ClipStatus::Synced;
    state.counters["clips"] = static_cast<double>(clips.size());
    state.counters["synced"] = static_cast<double>(synced);
    state.counters["pair_results"] = static_cast<double>(r.pairs.size());
    state.counters["workers"] = static_cast<double>(correlation_workers(16000, procs));
    state.counters["rss_mb"] = status_mb("VmRSS");
    state.counters["peak_growth_mb"] = child_peak_growth_mb([&] {
        auto once = sync(clips, options, cancel, nullptr, procs);
        benchmark::DoNotOptimize(once);
    });
}
BENCHMARK(BM_sync_run)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_sync_pairs_only(benchmark::State& state) {
    const auto& clips = hour_shoot();
    const auto pairs = cross_track_pairs(clips);
    CancelFlag cancel{false};
    const auto workers = correlation_workers(pairs.size(), processor_count());
    for (auto _ : state) {
        auto m = correlate_pairs(clips, pairs, 250, workers, cancel, [](uint64_t, uint64_t) {});
        benchmark::DoNotOptimize(m);
    }
    state.counters["pairs"] = static_cast<double>(pairs.size());
    state.counters["workers"] = static_cast<double>(workers);
}
BENCHMARK(BM_sync_pairs_only)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The pair correlation of a shoot of N clips (5 tracks) with each clip's transforms shared by its
// pairs (second argument 1) or made again for every pair (0): the matches are the same bit for
// bit. "cpu_s" is the process's CPU time per run, all workers together.
void BM_pairs_spectra(benchmark::State& state) {
    const auto clips = make_shoot(static_cast<int>(state.range(0)) / 5);
    const auto pairs = cross_track_pairs(clips);
    const std::size_t cache = state.range(1) == 0 ? 0 : spectrum_cache_bytes;
    CancelFlag cancel{false};
    const auto workers = correlation_workers(pairs.size(), processor_count());
    auto cpu_now = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    const double cpu0 = cpu_now();
    for (auto _ : state) {
        auto m = correlate_pairs(
            clips, pairs, 250, workers, cancel, [](uint64_t, uint64_t) {}, cache);
        benchmark::DoNotOptimize(m);
    }
    state.counters["pairs"] = static_cast<double>(pairs.size());
    state.counters["workers"] = static_cast<double>(workers);
    state.counters["cpu_s"] = (cpu_now() - cpu0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_pairs_spectra)
    ->ArgsProduct({{100, 200, 400}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Window half-width in seconds as the argument; 0 searches every lag with best_match.
void BM_window_search(benchmark::State& state) {
    static const auto w = onset_world(5, 225000);
    std::mt19937 rng(9);
    static const auto hour = cut(w, 0, 225000, rng);          // 3600 s
    static const auto five_min = cut(w, 112500, 18750, rng);  // 300 s from 1800 s on
    const int64_t true_lag = 112500;
    const auto half = static_cast<int64_t>(static_cast<double>(state.range(0)) * fps / 2.0);
    std::optional<correlate::Match> m;
    for (auto _ : state) {
        m = half == 0 ? correlate::best_match(hour, five_min, 250)
                      : correlate::best_match_in(hour, five_min, 250, true_lag - half, true_lag + half);
        benchmark::DoNotOptimize(m);
    }
    state.counters["offset_s"] = m ? m->offset_s : -1.0;
    state.counters["confidence"] = m ? m->confidence : -1.0;
}
BENCHMARK(BM_window_search)->Arg(4)->Arg(120)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_long_clips_without_drift(benchmark::State& state) {
    static const auto clips = [] {
        const auto w = onset_world(11, 240000);
        std::mt19937 rng(21);
        std::vector<ClipInput> out;
        for (uint32_t t = 0; t < 6; ++t)
            for (uint32_t k = 0; k < 3; ++k) {
                ClipInput c;
                c.id = "t" + std::to_string(t) + "c" + std::to_string(k);
                c.track = t;
                c.order_key = static_cast<uint32_t>(out.size());
                c.features = cut(w, static_cast<std::size_t>((25.0 * t + 1200.0 * k) * fps), 75000, rng);
                c.rms.assign(c.features.size(), 0.05f);
                out.push_back(std::move(c));
            }
        return out;
    }();
    CancelFlag cancel{false};
    SyncOptions options;
    SyncResult r;
    for (auto _ : state) {
        r = sync(clips, options, cancel, nullptr, processor_count());
        benchmark::DoNotOptimize(r);
    }
    std::size_t synced = 0;
    for (const auto& c : r.clips) synced += c.status == ClipStatus::Synced;
    state.counters["synced"] = static_cast<double>(synced);
}
BENCHMARK(BM_long_clips_without_drift)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
