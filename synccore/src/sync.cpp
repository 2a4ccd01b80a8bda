#include "synccore/sync.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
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
    pair_results.push_back(PairResult{clips[edge.a].id, clips[edge.b].id, edge.m.offset_s,
                                      edge.m.confidence, true});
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
           significance >= t.min_significance &&
           m.confidence >= t.min_peak_ratio * num::fmax(m.second_peak, 0.0f);
}

namespace {
// Event phase below which confidence a match between clips of different phases is refused.
constexpr float phase_rule_confidence = 12.0f;
// Drift smaller than this many ppm, or fitted with R² of at most 0.5, is not reported.
constexpr float min_reported_ppm = 20.0f;
constexpr float min_drift_r_squared = 0.5f;
}  // namespace

bool accept_first_match(const correlate::Match& m, const ClipInput& a, const ClipInput& b,
                        const SyncOptions& options) {
    const MatchTests tests{options.min_confidence, options.min_noise_span_s * frames_per_second,
                           options.min_significance, options.min_peak_ratio};
    if (!passes(m, tests)) return false;
    const bool phases_differ = a.phase && b.phase && *a.phase != *b.phase;
    return !(phases_differ && m.confidence < phase_rule_confidence);
}

uint32_t reference_track(std::span<const ClipInput> clips, const graph::Placement& placement) {
    const uint32_t tracks = track_count(clips);
    if (tracks == 0) return 0;
    std::vector<uint64_t> ends(tracks, 0);
    for (const auto& e : placement.edges) {
        if (!e.honoured) continue;
        ++ends[clips[e.a].track];
        ++ends[clips[e.b].track];
    }
    uint32_t reference = 0;
    for (uint32_t t = 0; t < tracks; ++t)
        if (ends[t] >= ends[reference]) reference = t;  // a tie goes to the higher track
    return reference;
}

bool drift_reported(float ppm, float r_squared) {
    return std::fabs(ppm) >= min_reported_ppm && r_squared > min_drift_r_squared;
}

}  // namespace run

namespace {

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

// Drift of every track against the track with the most honoured edge ends.
std::vector<TrackDrift> measure_drift(std::span<const ClipInput> clips, const graph::Placement& placement) {
    std::vector<TrackDrift> out;
    const uint32_t tracks = run::track_count(clips);
    const uint32_t reference = run::reference_track(clips, placement);
    for (uint32_t t = 0; t < tracks; ++t) {
        if (t == reference) continue;
        const graph::Edge* best = nullptr;
        for (const auto& e : placement.edges) {
            if (!e.honoured || e.by_clock) continue;
            const uint32_t ta = clips[e.a].track, tb = clips[e.b].track;
            if (!((ta == t && tb == reference) || (ta == reference && tb == t))) continue;
            // Largest overlap; on a tie the later edge wins.
            if (best == nullptr || !num::total_less(e.m.overlap_s, best->m.overlap_s)) best = &e;
        }
        if (best == nullptr) continue;
        const bool ref_is_a = clips[best->a].track == reference;
        const uint32_t r = ref_is_a ? best->a : best->b;
        const uint32_t o = ref_is_a ? best->b : best->a;
        const float offset_s = ref_is_a ? best->m.offset_s : -best->m.offset_s;
        const auto est = drift::estimate(clips[r].features, clips[o].features, offset_s);
        if (est && run::drift_reported(est->ppm, est->r_squared))
            out.push_back(TrackDrift{t, reference, est->ppm});
    }
    return out;
}

}  // namespace

SyncResult sync(std::span<const ClipInput> clips, const SyncOptions& options, const CancelFlag& cancel,
                const ProgressFn& progress) {
    return sync(clips, options, cancel, progress, processor_count());
}

SyncResult sync(std::span<const ClipInput> clips, const SyncOptions& options, const CancelFlag& cancel,
                const ProgressFn& progress, std::optional<unsigned> processors) {
    const std::size_t n = clips.size();
    run::RunState st;
    st.clips = clips;
    st.options = options;
    st.usable.assign(n, false);
    st.excluded.assign(n, false);
    st.durations_s.resize(n);
    st.order_keys.reserve(n);

    // Screening.
    std::vector<ClipStatus> status(n, ClipStatus::Failed);
    for (std::size_t k = 0; k < n; ++k) {
        st.durations_s[k] = static_cast<float>(clips[k].features.size()) / frames_per_second;
        st.order_keys.emplace_back(static_cast<uint32_t>(k), clips[k].order_key);
        status[k] = screen(clips[k], st.durations_s[k], options.min_clip_s);
        st.usable[k] = status[k] == ClipStatus::Failed;
    }

    // Pairs: usable clips of different tracks.
    std::vector<ClipPair> pairs;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (st.usable[i] && st.usable[j] && clips[i].track != clips[j].track)
                pairs.emplace_back(static_cast<uint32_t>(i), static_cast<uint32_t>(j));

    st.min_overlap_frames = num::saturate<uint64_t>(options.min_overlap_s * frames_per_second);

    const ProgressFn report = progress ? progress : ProgressFn([](uint64_t, uint64_t) {});
    const auto matches = correlate_pairs(clips, pairs, st.min_overlap_frames,
                                         correlation_workers(pairs.size(), processors), cancel, report);

    SyncResult result;
    result.cancelled = cancel.load();
    const bool go_on = !result.cancelled;

    // Acceptance.
    std::vector<graph::Edge> edges;
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        if (!matches[p]) continue;
        const auto [i, j] = pairs[p];
        const auto& m = *matches[p];
        st.pair_matches.emplace(pairs[p], m);
        const bool accepted = run::accept_first_match(m, clips[i], clips[j], options);
        st.pair_results.push_back(PairResult{clips[i].id, clips[j].id, m.offset_s, m.confidence, accepted});
        if (accepted) {
            auto e = run::audio_edge(i, j, m);
            e.pair = static_cast<uint32_t>(st.pair_results.size() - 1);
            edges.push_back(e);
        }
    }
    st.place(std::move(edges));

    if (go_on && options.clock_model) run::clock_veto(st);
    if (go_on && options.clock_offsets) run::guided_rematch(st);
    if (go_on) run::cut_conflicts(st);
    if (go_on) run::twin_pass(st);

    // Final clock stage: clock edges for clips the sound left out, then the layout by clock.
    if (go_on && options.clock_model) {
        auto model = clock::ClockModel::build(clips, st.placement);
        auto clock_edges = model.placement_edges(clips, st.placement, st.durations_s, st.excluded);
        if (!clock_edges.empty()) {
            auto next = run::honoured_edges(st.placement);
            next.insert(next.end(), clock_edges.begin(), clock_edges.end());
            st.place(std::move(next));
        }
        model = clock::ClockModel::build(clips, st.placement);
        clock::lay_out_by_clock(clips, st.placement, st.durations_s, model, st.excluded);
    }

    // Accepted flags: each audio edge gives its final verdict to the pair result that made it.
    for (const auto& e : st.placement.edges)
        if (!e.by_clock && e.pair && *e.pair < st.pair_results.size())
            st.pair_results[*e.pair].accepted = e.honoured;

    // Clip results.
    std::vector<std::optional<float>> best_conf(n);
    for (const auto& e : st.placement.edges) {
        if (!e.honoured || e.by_clock) continue;
        for (const uint32_t k : {e.a, e.b}) {
            auto& c = best_conf[k];
            c = c ? num::fmax(*c, e.m.confidence) : e.m.confidence;
        }
    }
    result.clips.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        ClipResult r;
        r.id = clips[k].id;
        r.status = status[k];
        const auto& off = k < st.placement.offsets.size() ? st.placement.offsets[k] : std::nullopt;
        if (off) {
            r.offset_s = off;
            r.group = st.placement.groups[k];
            r.status = best_conf[k] ? ClipStatus::Synced : ClipStatus::ByClock;
            if (best_conf[k]) r.confidence = best_conf[k];
        }
        result.clips.push_back(std::move(r));
    }
    result.groups = st.placement.group_count;

    if (go_on && options.drift_correction) result.drift = measure_drift(clips, st.placement);
    result.pairs = std::move(st.pair_results);
    return result;
}

}  // namespace synccore
