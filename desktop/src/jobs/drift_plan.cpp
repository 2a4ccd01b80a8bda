#include "quillet/jobs/drift_plan.hpp"

#include <synccore/drift.hpp>
#include <synccore/numeric.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace quillet::jobs {

namespace {

constexpr float min_overlap_s = 60.0f;    // the drift estimate needs this much
constexpr float min_r_squared = 0.5f;     // a fitted drift above same_clock_ppm needs this fit

struct Placed {
    size_t clip;
    float start_s;
    float length_s;
};

float overlap_s(const Placed& a, const Placed& b) {
    return std::min(a.start_s + a.length_s, b.start_s + b.length_s) - std::max(a.start_s, b.start_s);
}

// Drift of b against a. The estimate searches each window of a in b with up to 31 frames of
// margin, cut short at b's ends, so windows at b's first and last frames cannot see a lag on
// one side and pull the fit. Only the part of a that faces b with the full margin is given;
// the intercept is then moved back to a's own start.
std::optional<synccore::drift::Estimate> fit(std::span<const float> a, std::span<const float> b, float offset_s) {
    constexpr int64_t margin = 31;
    const auto la = static_cast<int64_t>(a.size()), lb = static_cast<int64_t>(b.size());
    const auto q = synccore::num::round_to<int64_t>(offset_s * synccore::frames_per_second);
    const int64_t from = std::max<int64_t>(q, 0) + margin, to = std::min(la, lb + q) - margin;
    if (!(to > from)) return std::nullopt;
    const float shift_s = static_cast<float>(from) / synccore::frames_per_second;
    auto est = synccore::drift::estimate(a.subspan(static_cast<size_t>(from), static_cast<size_t>(to - from)), b,
                                         offset_s - shift_s);
    if (est) est->intercept_s += shift_s;
    return est;
}

// Drift of b against a, when the fit can be trusted: a small drift is the same clock whatever
// its fit; a larger one needs a good fit.
std::optional<synccore::drift::Estimate> measured(std::span<const synccore::ClipInput> inputs, const Placed& a,
                                                 const Placed& b) {
    auto est = fit(inputs[a.clip].features, inputs[b.clip].features, b.start_s - a.start_s);
    if (!est) return std::nullopt;
    if (std::fabs(est->ppm) >= same_clock_ppm && !(est->r_squared > min_r_squared)) return std::nullopt;
    return est;
}

struct TrackEdge {
    uint32_t a, b;  // tracks
    size_t pa, pb;  // indices into the placed list
    float overlap_s;
};

}  // namespace

std::vector<DriftCorrection> plan_drift_correction(std::span<const synccore::ClipInput> inputs,
                                                   std::span<const DriftClip> clips,
                                                   const synccore::SyncResult& result) {
    const size_t n = std::min({inputs.size(), clips.size(), result.clips.size()});
    uint32_t tracks = 0;
    for (size_t i = 0; i < n; ++i) tracks = std::max(tracks, inputs[i].track + 1);

    // Clips placed by sound, and the matched duration of every track.
    std::vector<Placed> placed;
    std::vector<double> weight(tracks, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const auto& r = result.clips[i];
        if (r.status != synccore::ClipStatus::Synced || !r.offset_s || !clips[i].has_audio) continue;
        placed.push_back({i, *r.offset_s,
                          static_cast<float>(inputs[i].features.size()) / synccore::frames_per_second});
        weight[inputs[i].track] += clips[i].duration_s;
    }

    // The longest overlap between every two tracks.
    std::map<std::pair<uint32_t, uint32_t>, TrackEdge> best;
    for (size_t i = 0; i < placed.size(); ++i)
        for (size_t j = i + 1; j < placed.size(); ++j) {
            uint32_t ta = inputs[placed[i].clip].track, tb = inputs[placed[j].clip].track;
            if (ta == tb) continue;
            const float ov = overlap_s(placed[i], placed[j]);
            if (!(ov >= min_overlap_s)) continue;
            TrackEdge e{ta, tb, i, j, ov};
            if (ta > tb) e = TrackEdge{tb, ta, j, i, ov};
            auto [it, fresh] = best.try_emplace({e.a, e.b}, e);
            if (!fresh && ov > it->second.overlap_s) it->second = e;
        }
    std::vector<TrackEdge> edges;
    for (const auto& [key, e] : best) edges.push_back(e);
    std::stable_sort(edges.begin(), edges.end(), [](const TrackEdge& x, const TrackEdge& y) {
        return synccore::num::total_less(y.overlap_s, x.overlap_s);
    });

    // A spanning forest over the tracks, longest overlaps first; each tree edge carries the
    // measured drift of its second track against its first.
    std::vector<uint32_t> parent(tracks);
    std::iota(parent.begin(), parent.end(), 0u);
    auto root = [&](uint32_t t) {
        while (parent[t] != t) t = parent[t] = parent[parent[t]];
        return t;
    };
    std::vector<std::vector<std::pair<uint32_t, float>>> adjacent(tracks);
    for (const auto& e : edges) {
        const uint32_t ra = root(e.a), rb = root(e.b);
        if (ra == rb) continue;
        const auto est = measured(inputs, placed[e.pa], placed[e.pb]);
        if (!est) continue;
        parent[rb] = ra;
        adjacent[e.a].push_back({e.b, est->ppm});
        adjacent[e.b].push_back({e.a, -est->ppm});
    }

    // Clock of every track relative to the first track of its tree.
    std::vector<std::optional<double>> clock(tracks);
    std::vector<uint32_t> tree(tracks, 0);
    for (uint32_t start = 0; start < tracks; ++start) {
        if (clock[start] || adjacent[start].empty()) continue;
        clock[start] = 0.0;
        tree[start] = start;
        std::vector<uint32_t> stack{start};
        while (!stack.empty()) {
            const uint32_t t = stack.back();
            stack.pop_back();
            for (const auto& [u, ppm] : adjacent[t]) {
                if (clock[u]) continue;
                clock[u] = *clock[t] + static_cast<double>(ppm);
                tree[u] = start;
                stack.push_back(u);
            }
        }
    }

    // Per tree, the target clock: the track clock that the most matched duration agrees with
    // (ties: the lower track).
    std::vector<double> target(tracks, 0.0);
    for (uint32_t t = 0; t < tracks; ++t) {
        if (!clock[t] || tree[t] != t) continue;
        double best_weight = -1.0, best_clock = 0.0;
        for (uint32_t c = 0; c < tracks; ++c) {
            if (!clock[c] || tree[c] != t) continue;
            double w = 0.0;
            for (uint32_t u = 0; u < tracks; ++u)
                if (clock[u] && tree[u] == t && std::fabs(*clock[u] - *clock[c]) < same_clock_ppm) w += weight[u];
            if (w > best_weight) {
                best_weight = w;
                best_clock = *clock[c];
            }
        }
        for (uint32_t u = 0; u < tracks; ++u)
            if (clock[u] && tree[u] == t) target[u] = best_clock;
    }
    auto relative = [&](uint32_t t) { return clock[t] ? *clock[t] - target[t] : 0.0; };
    auto on_target = [&](uint32_t t) { return clock[t] && std::fabs(relative(t)) < same_clock_ppm; };

    std::vector<DriftCorrection> out;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t t = inputs[i].track;
        if (!clock[t] || on_target(t) || !clips[i].has_audio) continue;
        const auto& r = result.clips[i];
        if (!r.offset_s) continue;
        float ppm = static_cast<float>(relative(t));
        float offset_s = *r.offset_s;
        // The clip's own fit against the longest overlapping clip on the target clock gives
        // both its drift and where its first sample belongs.
        const auto self = std::find_if(placed.begin(), placed.end(), [&](const Placed& p) { return p.clip == i; });
        const Placed* partner = nullptr;
        if (self != placed.end())
            for (const auto& p : placed) {
                const uint32_t pt = inputs[p.clip].track;
                if (pt == t || tree[pt] != tree[t] || !on_target(pt)) continue;
                const float ov = overlap_s(p, *self);
                if (ov >= min_overlap_s && (partner == nullptr || ov > overlap_s(*partner, *self))) partner = &p;
            }
        std::optional<synccore::drift::Estimate> est;
        if (partner != nullptr) est = measured(inputs, *partner, *self);
        if (est && std::fabs(est->ppm - ppm) < same_clock_ppm) {
            ppm = est->ppm;
            offset_s = partner->start_s + est->intercept_s;
        } else {
            // The engine's offset is where the clip fits best as a whole, about its middle: the
            // corrected start lies the drift over half the clip earlier or later.
            offset_s = static_cast<float>(*r.offset_s + clips[i].duration_s / 2.0 * ppm * 1e-6);
        }
        if (!(std::fabs(clips[i].duration_s * (static_cast<double>(ppm) * 1e-6)) >= min_drift_over_clip_s)) continue;
        out.push_back({i, ppm, offset_s});
    }
    return out;
}

}  // namespace quillet::jobs
