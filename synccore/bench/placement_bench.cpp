// Speed of the placement stages the run repeats after every cut: graph::place, the clock
// model build and the layout by recording time, on a generated shoot of many clips.
#include <benchmark/benchmark.h>

#include <random>

#include "synccore/clock.hpp"
#include "synccore/graph.hpp"

namespace synccore {
namespace {

constexpr uint32_t tracks = 8;

struct Shoot {
    std::vector<ClipInput> clips;
    std::vector<graph::Edge> edges;
    std::vector<float> durations_s;
    std::vector<graph::OrderKey> keys;
    std::vector<bool> excluded;
};

// n clips of 60 s on 8 tracks, recorded one after another per track with a little jitter;
// every tenth clip of a track is left without a partner, the rest match a clip on the next track.
Shoot make_shoot(uint32_t n) {
    std::mt19937 rng(7);
    std::normal_distribution<double> jitter(0.0, 0.3);
    std::uniform_real_distribution<float> conf(6.0f, 30.0f);
    Shoot s;
    for (uint32_t c = 0; c < n; ++c) {
        ClipInput clip;
        clip.track = c % tracks;
        clip.recorded_s = 1.7e9 + 70.0 * (c / tracks) + 3.0 * clip.track + jitter(rng);
        clip.id = std::to_string(c);
        clip.order_key = c;
        s.clips.push_back(std::move(clip));
        s.durations_s.push_back(60.0f);
        s.keys.emplace_back(c, c);
        s.excluded.push_back(false);
    }
    for (uint32_t c = 0; c + 1 < n; ++c) {
        if ((c / tracks) % 10 == 9 || c % tracks == tracks - 1) continue;
        graph::Edge e;
        e.a = c;
        e.b = c + 1;
        e.m.offset_s = 3.0f;
        e.m.confidence = conf(rng);
        e.pair = c;
        s.edges.push_back(e);
    }
    return s;
}

void graph_place(benchmark::State& state) {
    const Shoot s = make_shoot(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        auto p = graph::place(s.clips.size(), s.edges, s.durations_s, s.keys);
        benchmark::DoNotOptimize(p.offsets.data());
    }
    state.counters["placements/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(graph_place)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

void clock_build_and_layout(benchmark::State& state) {
    const Shoot s = make_shoot(static_cast<uint32_t>(state.range(0)));
    const auto placed = graph::place(s.clips.size(), s.edges, s.durations_s, s.keys);
    for (auto _ : state) {
        auto p = placed;
        const auto model = clock::ClockModel::build(s.clips, p);
        auto clock_edges = model.placement_edges(s.clips, p, s.durations_s, s.excluded);
        benchmark::DoNotOptimize(clock_edges.data());
        auto laid = clock::lay_out_by_clock(s.clips, p, s.durations_s, model, s.excluded);
        benchmark::DoNotOptimize(laid.data());
    }
    state.counters["runs/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(clock_build_and_layout)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace synccore
