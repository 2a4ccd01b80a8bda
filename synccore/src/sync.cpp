#include "synccore/sync.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "run_state.hpp"
#include "synccore/clock.hpp"
#include "synccore/drift.hpp"
#include "synccore/graph.hpp"
#include "synccore/numeric.hpp"
#include "synccore/pairs.hpp"

namespace synccore {

namespace run {

void RunState::place(std::vector<graph::Edge> edges) {
    placement = graph::place(clips.size(), std::move(edges), durations_s, order_keys);
}

void RunState::record_accepted(graph::Edge& edge) {
    edge.pair = static_cast<uint32_t>(pair_results.size());
    pair_results.push_back(
        PairResult{clips[edge.a].id, clips[edge.b].id, edge.m.offset_s, edge.m.confidence, true, true});
}

uint32_t track_count(std::span<const ClipInput> clips) {
    uint32_t tracks = 0;
    for (const auto& c : clips) tracks = std::max(tracks, c.track + 1);
    return tracks;
}

std::vector<graph::Edge> honoured_edges(const graph::Placement& placement) {
    std::vector<graph::Edge> out;
    out.reserve(placement.edges.size());
    for (const auto& e : placement.edges)
        if (e.honoured) out.push_back(e);
    return out;
}

graph::Edge audio_edge(uint32_t a, uint32_t b, const correlate::Match& m) {
    graph::Edge e;
    e.a = a;
    e.b = b;
    e.m = m;
    e.honoured = true;
    e.by_clock = false;
    return e;
}

bool passes(const correlate::Match& m, const MatchTests& t) {
    const float lags = static_cast<float>(std::max<uint64_t>(m.n_lags, 2));
    const float significance = m.confidence - std::sqrt(2.0f * std::log(lags));
    return m.confidence >= t.min_confidence && static_cast<float>(m.noise_lags) >= t.min_noise_lags &&
           significance >= t.min_significance && m.confidence >= t.min_peak_ratio * num::fmax(m.second_peak, 0.0f);
}

namespace {
// Event phase below which confidence a match between clips of different phases is refused.
constexpr float phase_rule_confidence = 12.0f;
}  // namespace

bool accept_first_match(const correlate::Match& m, const ClipInput& a, const ClipInput& b, const SyncOptions& options) {
    const MatchTests tests{options.min_confidence, options.min_noise_span_s * frames_per_second,
                           options.min_significance, options.min_peak_ratio};
    if (!passes(m, tests)) return false;
    const bool phases_differ = a.phase && b.phase && *a.phase != *b.phase;
    return !(phases_differ && m.confidence < phase_rule_confidence);
}

}  // namespace run

namespace {

// Rounds of taking lanes apart: a part placed again may show another disagreement.
constexpr int max_lane_rounds = 3;

// RMS level above which a frame counts as sound, and the share of such frames a clip needs.
constexpr float audible_rms = 0.0001f;
constexpr float min_audible_share = 0.02f;

ClipStatus screen(const ClipInput& clip, float duration_s, float min_clip_s) {
    if (clip.features.empty() || clip.rms.empty()) return ClipStatus::NoAudio;
    std::size_t audible = 0;
    for (const float v : clip.rms)
        if (v > audible_rms) ++audible;
    if (static_cast<float>(audible) / static_cast<float>(clip.rms.size()) < min_audible_share)
        return ClipStatus::NoAudio;
    if (duration_s < min_clip_s) return ClipStatus::TooShort;
    return ClipStatus::Failed;
}

// A track pair's longest honoured audio overlap inside one group, and the drift measured on it.
struct TrackLink {
    uint32_t a = 0, b = 0;  // tracks, a < b
    const graph::Edge* edge = nullptr;
    float ppm = 0;  // drift of b's clock against a's
};

// The longest honoured audio overlap of every two tracks of group g (on a tie the later edge),
// longest first. Clock edges carry no sound, so they measure nothing.
std::vector<TrackLink> longest_track_links(std::span<const ClipInput> clips, const graph::Placement& placement,
                                           uint32_t g) {
    auto in_group = [&](uint32_t k) { return k < placement.groups.size() && placement.groups[k] == g; };
    std::map<std::pair<uint32_t, uint32_t>, const graph::Edge*> longest;
    for (const auto& e : placement.edges) {
        if (!e.honoured || e.by_clock || !in_group(e.a) || !in_group(e.b)) continue;
        const uint32_t ta = clips[e.a].track, tb = clips[e.b].track;
        if (ta == tb) continue;
        auto& best = longest[{std::min(ta, tb), std::max(ta, tb)}];
        if (best == nullptr || !num::total_less(e.m.overlap_s, best->m.overlap_s)) best = &e;
    }
    std::vector<TrackLink> links;
    for (const auto& [key, e] : longest) links.push_back({key.first, key.second, e, 0.0f});
    std::stable_sort(links.begin(), links.end(), [](const TrackLink& x, const TrackLink& y) {
        return num::total_less(y.edge->m.overlap_s, x.edge->m.overlap_s);
    });
    return links;
}

// Per track, its neighbours and the drift of each against it: a spanning forest over the tracks,
// longest overlaps first, of the links whose drift can be trusted.
using DriftForest = std::vector<std::vector<std::pair<uint32_t, double>>>;
DriftForest measured_forest(std::span<const ClipInput> clips, std::span<const TrackLink> links, uint32_t tracks) {
    std::vector<uint32_t> parent(tracks);
    for (uint32_t t = 0; t < tracks; ++t) parent[t] = t;
    auto root = [&](uint32_t t) {
        while (parent[t] != t) t = parent[t] = parent[parent[t]];
        return t;
    };
    DriftForest adjacent(tracks);
    for (const auto& link : links) {
        const uint32_t ra = root(link.a), rb = root(link.b);
        if (ra == rb) continue;
        const auto& e = *link.edge;
        // drift of b's track against a's track, whichever clip of the edge is on which.
        const bool a_first = clips[e.a].track == link.a;
        const uint32_t r = a_first ? e.a : e.b, o = a_first ? e.b : e.a;
        const auto est = drift::estimate(clips[r].features, clips[o].features, a_first ? e.m.offset_s : -e.m.offset_s,
                                         clips[r].rms, clips[o].rms);
        // A small drift is the same clock whatever its fit; a larger one needs a good fit.
        if (!est || (std::fabs(est->ppm) >= drift::same_clock_ppm && !(est->r_squared > drift::min_drift_r_squared)))
            continue;
        parent[rb] = ra;
        adjacent[link.a].push_back({link.b, static_cast<double>(est->ppm)});
        adjacent[link.b].push_back({link.a, -static_cast<double>(est->ppm)});
    }
    return adjacent;
}

// Every tree's clocks relative to its lowest track, and each track's tree (its lowest track).
struct TrackClocks {
    std::vector<std::optional<double>> clock;
    std::vector<uint32_t> tree;
};
TrackClocks forest_clocks(const DriftForest& adjacent) {
    const auto tracks = static_cast<uint32_t>(adjacent.size());
    TrackClocks c{std::vector<std::optional<double>>(tracks), std::vector<uint32_t>(tracks, 0)};
    for (uint32_t first = 0; first < tracks; ++first) {
        if (c.clock[first] || adjacent[first].empty()) continue;
        c.clock[first] = 0.0;
        c.tree[first] = first;
        std::vector<uint32_t> queue{first};
        for (std::size_t q = 0; q < queue.size(); ++q)
            for (const auto& [u, ppm] : adjacent[queue[q]]) {
                if (c.clock[u]) continue;
                c.clock[u] = *c.clock[queue[q]] + ppm;
                c.tree[u] = first;
                queue.push_back(u);
            }
    }
    return c;
}

// The drift of every track of the tree whose lowest track is `first` against its reference: the
// clock the most recorded duration agrees with (ties: the lower track); of the tracks on that
// clock, the one that recorded most (ties: lower). Kept in `found` unless a track has one.
void tree_drifts(const TrackClocks& c, uint32_t first, const std::vector<double>& weight,
                 std::map<uint32_t, TrackDrift>& found) {
    auto same_clock = [&](uint32_t x, uint32_t y) {
        return std::fabs(*c.clock[x] - *c.clock[y]) < static_cast<double>(drift::same_clock_ppm);
    };
    std::vector<uint32_t> members;
    for (uint32_t t = 0; t < c.clock.size(); ++t)
        if (c.clock[t] && c.tree[t] == first) members.push_back(t);
    double best_weight = -1.0;
    uint32_t reference = first;
    for (const uint32_t k : members) {
        double w = 0.0;
        for (const uint32_t u : members)
            if (same_clock(u, k)) w += weight[u];
        if (w > best_weight) {
            best_weight = w;
            reference = k;
        }
    }
    for (const uint32_t u : members)
        if (same_clock(u, reference) && weight[u] > weight[reference]) reference = u;
    for (const uint32_t t : members) {
        if (t == reference) continue;
        const auto ppm = static_cast<float>(*c.clock[t] - *c.clock[reference]);
        if (std::fabs(ppm) >= drift::same_clock_ppm) found.try_emplace(t, TrackDrift{t, reference, ppm});
    }
}

// Drift of every track against the clock that most recorded duration agrees with, per group and
// per set of tracks joined by measured overlaps. Clock edges carry no sound, so they neither
// measure nor weigh anything; each group (a separate shoot) gets its own reference, so a busy
// shoot cannot hide the drift of another.
std::vector<TrackDrift> measure_drift(std::span<const ClipInput> clips, const graph::Placement& placement,
                                      std::span<const float> durations_s) {
    const uint32_t tracks = run::track_count(clips);
    std::map<uint32_t, TrackDrift> found;  // by track: the first group's measurement
    for (uint32_t g = 0; g < placement.group_count; ++g) {
        std::vector<double> weight(tracks, 0.0);
        for (uint32_t k = 0; k < clips.size(); ++k)
            if (k < placement.groups.size() && placement.groups[k] == g)
                weight[clips[k].track] += static_cast<double>(durations_s[k]);
        const auto links = longest_track_links(clips, placement, g);
        const auto c = forest_clocks(measured_forest(clips, links, tracks));
        for (uint32_t first = 0; first < tracks; ++first)
            if (c.clock[first] && c.tree[first] == first) tree_drifts(c, first, weight, found);
    }
    std::vector<TrackDrift> out;
    for (const auto& [t, d] : found) out.push_back(d);
    return out;
}

// The run's state before any pair is measured: every clip screened (`status`: Failed for the
// clips that take part in correlation).
run::RunState screened_run(std::span<const ClipInput> clips, const SyncOptions& options,
                           std::vector<ClipStatus>& status) {
    const std::size_t n = clips.size();
    run::RunState st;
    st.clips = clips;
    st.options = options;
    st.usable.assign(n, false);
    st.excluded.assign(n, false);
    st.durations_s.resize(n);
    st.order_keys.reserve(n);
    status.assign(n, ClipStatus::Failed);
    for (std::size_t k = 0; k < n; ++k) {
        st.durations_s[k] = static_cast<float>(clips[k].features.size()) / frames_per_second;
        st.order_keys.emplace_back(static_cast<uint32_t>(k), clips[k].order_key);
        status[k] = screen(clips[k], st.durations_s[k], options.min_clip_s);
        st.usable[k] = status[k] == ClipStatus::Failed;
    }
    st.min_overlap_frames = num::saturate<uint64_t>(options.min_overlap_s * frames_per_second);
    return st;
}

// The pairs to measure: usable clips of different tracks.
std::vector<ClipPair> candidate_pairs(const run::RunState& st) {
    std::vector<ClipPair> pairs;
    for (std::size_t i = 0; i < st.clips.size(); ++i)
        for (std::size_t j = i + 1; j < st.clips.size(); ++j)
            if (st.usable[i] && st.usable[j] && st.clips[i].track != st.clips[j].track)
                pairs.emplace_back(static_cast<uint32_t>(i), static_cast<uint32_t>(j));
    return pairs;
}

// Acceptance: every measured pair gets its result, and the first placement is made of the
// accepted ones.
void accept_matches(run::RunState& st, std::span<const ClipPair> pairs,
                    std::span<const std::optional<correlate::Match>> matches) {
    std::vector<graph::Edge> edges;
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        if (!matches[p]) continue;
        const auto [i, j] = pairs[p];
        const auto& m = *matches[p];
        st.pair_matches.emplace(pairs[p], m);
        const bool accepted = run::accept_first_match(m, st.clips[i], st.clips[j], st.options);
        st.pair_results.push_back(
            PairResult{st.clips[i].id, st.clips[j].id, m.offset_s, m.confidence, accepted, accepted});
        if (accepted) {
            auto e = run::audio_edge(i, j, m);
            e.pair = static_cast<uint32_t>(st.pair_results.size() - 1);
            edges.push_back(e);
        }
    }
    st.place(std::move(edges));
}

// The final clock stage: clock edges for clips the sound left out, then the layout by clock.
void place_by_clock(run::RunState& st) {
    auto model = clock::ClockModel::build(st.clips, st.placement);
    auto clock_edges = model.placement_edges(st.clips, st.placement, st.durations_s, st.excluded);
    if (!clock_edges.empty()) {
        auto next = run::honoured_edges(st.placement);
        next.insert(next.end(), clock_edges.begin(), clock_edges.end());
        st.place(std::move(next));
    }
    model = clock::ClockModel::build(st.clips, st.placement);
    clock::lay_out_by_clock(st.clips, st.placement, st.durations_s, model, st.excluded);
}

// Per clip: where it was placed, and its status given by the best honoured audio edge it has.
std::vector<ClipResult> clip_results(const run::RunState& st, std::span<const ClipStatus> status) {
    const std::size_t n = st.clips.size();
    std::vector<std::optional<float>> best_conf(n);
    for (const auto& e : st.placement.edges) {
        if (!e.honoured || e.by_clock) continue;
        for (const uint32_t k : {e.a, e.b}) {
            auto& c = best_conf[k];
            c = c ? num::fmax(*c, e.m.confidence) : e.m.confidence;
        }
    }
    std::vector<ClipResult> out;
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        ClipResult r;
        r.id = st.clips[k].id;
        r.status = status[k];
        const auto& off = k < st.placement.offsets.size() ? st.placement.offsets[k] : std::nullopt;
        if (off) {
            r.offset_s = off;
            r.group = st.placement.groups[k];
            r.status = best_conf[k] ? ClipStatus::Synced : ClipStatus::ByClock;
            if (best_conf[k]) r.confidence = best_conf[k];
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

SyncResult sync(std::span<const ClipInput> input, const SyncOptions& options, const CancelFlag& cancel,
                const ProgressFn& progress, std::optional<unsigned> processors) {
    std::vector<ClipStatus> status;
    std::span<const ClipInput> clips = input;
    run::RunState st = screened_run(clips, options, status);
    auto pairs = candidate_pairs(st);
    const ProgressFn report = progress ? progress : ProgressFn([](uint64_t, uint64_t) {});
    auto matches = correlate_pairs(clips, pairs, st.min_overlap_frames, correlation_workers(pairs.size(), processors),
                                   cancel, report);

    SyncResult result;
    result.cancelled = cancel.load();
    accept_matches(st, pairs, matches);

    // Lanes the sound takes apart are placed again with their parts on tracks of their own; the
    // pairs already measured keep their measurement, only those between the parts are new.
    std::vector<ClipInput> relaned;
    std::vector<uint32_t> lanes;
    for (const auto& c : input) lanes.push_back(c.track);
    for (int round = 0; round < max_lane_rounds && !result.cancelled && options.split_lanes; ++round) {
        const auto tracks = run::lanes_taken_apart(clips, lanes, st.placement, st.durations_s);
        if (!tracks) break;
        if (relaned.empty()) relaned.assign(input.begin(), input.end());
        for (size_t k = 0; k < relaned.size(); ++k) relaned[k].track = (*tracks)[k];
        clips = relaned;
        std::map<ClipPair, std::optional<correlate::Match>> measured;
        for (size_t p = 0; p < pairs.size(); ++p) measured.emplace(pairs[p], std::move(matches[p]));
        st = screened_run(clips, options, status);
        pairs = candidate_pairs(st);
        std::vector<ClipPair> fresh;
        for (const auto& pair : pairs)
            if (!measured.contains(pair)) fresh.push_back(pair);
        auto found = correlate_pairs(clips, fresh, st.min_overlap_frames, correlation_workers(fresh.size(), processors),
                                     cancel, report);
        result.cancelled = cancel.load();
        for (size_t p = 0; p < fresh.size(); ++p) measured.emplace(fresh[p], std::move(found[p]));
        matches.clear();
        for (const auto& pair : pairs) matches.push_back(measured.at(pair));
        accept_matches(st, pairs, matches);
    }
    const bool go_on = !result.cancelled;
    if (go_on && options.clock_model) run::clock_veto(st);
    if (go_on && options.clock_offsets) run::guided_rematch(st);
    if (go_on) run::cut_conflicts(st);
    if (go_on) run::twin_pass(st);
    if (go_on && options.clock_model) place_by_clock(st);

    // Accepted flags: each audio edge gives its final verdict to the pair result that made it.
    for (const auto& e : st.placement.edges)
        if (!e.by_clock && e.pair && *e.pair < st.pair_results.size()) st.pair_results[*e.pair].accepted = e.honoured;
    result.clips = clip_results(st, status);
    result.groups = st.placement.group_count;
    if (go_on && options.drift_correction) result.drift = measure_drift(clips, st.placement, st.durations_s);
    result.pairs = std::move(st.pair_results);
    for (const auto& c : clips) result.tracks.push_back(c.track);
    return result;
}

SyncResult sync(std::span<const ClipInput> clips, const SyncOptions& options, const CancelFlag& cancel,
                const ProgressFn& progress) {
    return sync(clips, options, cancel, progress, processor_count());
}

}  // namespace synccore
