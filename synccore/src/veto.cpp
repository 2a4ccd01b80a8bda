// Clock veto and clock-guided re-matching.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "diag.hpp"
#include "run_state.hpp"
#include "synccore/clock.hpp"
#include "synccore/correlate.hpp"
#include "synccore/numeric.hpp"

namespace synccore::run {

namespace {

// Formats flags as "[true, false]" for the debug line of clock_veto.
std::string bool_list(const std::vector<bool>& flags) {
    std::string s = "[";
    for (std::size_t k = 0; k < flags.size(); ++k) s += (k ? ", " : "") + std::string(flags[k] ? "true" : "false");
    return s + "]";
}

// Formats values like bool_list, each through diag::debug_number.
std::string number_list(const std::vector<double>& values) {
    std::string s = "[";
    for (std::size_t k = 0; k < values.size(); ++k) s += (k ? ", " : "") + diag::debug_number(values[k]);
    return s + "]";
}

// The re-matching's clock tolerance: three standard deviations of a track's jitter plus this.
constexpr double rematch_jitter_base_s = 1.0;
// The jitter of a track with fewer than rematch_min_deviations deviations, where no median is
// trusted.
constexpr double rematch_unmeasured_jitter_s = 60.0;
constexpr std::size_t rematch_min_deviations = 3;
// rematch_jitter clamps its result to this range.
constexpr double rematch_min_jitter_s = 2.0;
constexpr double rematch_max_jitter_s = 600.0;

// root is the first track of the linked cluster, found breadth first. offset_s is added to a
// recorded time to give a position on the root's clock. jitter_s is the largest track jitter on
// the path from the root.
struct TrackOffset {
    uint32_t root = 0;
    double offset_s = 0;
    double jitter_s = 0;
};

// A clip's predicted start on the clock of its cluster's root.
struct Prediction {
    uint32_t root = 0;
    double position_s = 0;
};

}  // namespace

// Builds a clock model from the current placement and keeps each honoured edge whose offset lies
// within the model's tolerance of the expected offset. An edge with no expectation is kept too.
// kept holds only honoured edges, so the placement is rebuilt whenever an edge was vetoed or any
// edge was unhonoured.
void clock_veto(RunState& run) {
    const auto model = clock::ClockModel::build(run.clips, run.placement);
    const bool debug = diag::vdebug_set();
    std::vector<graph::Edge> kept;
    kept.reserve(run.placement.edges.size());
    for (const auto& e : run.placement.edges) {
        if (!e.honoured) continue;
        const auto expected = model.expected_offset(run.clips, e.a, e.b);
        if (!expected) {
            kept.push_back(e);
            continue;
        }
        const double d = static_cast<double>(e.m.offset_s) - expected->offset_s;
        if (std::fabs(d) <= expected->tolerance_s) kept.push_back(e);
        if (debug && std::fabs(d) > expected->tolerance_s)
            diag::write_line(fmt::format("VETO\t{}\t{}\toff {}\texp Some(({}, {}))\tconf {}\n", run.clips[e.a].id,
                                         run.clips[e.b].id, diag::one_decimal(e.m.offset_s),
                                         diag::debug_number(expected->offset_s),
                                         diag::debug_number(expected->tolerance_s), diag::one_decimal(e.m.confidence)));
    }
    if (debug)
        diag::write_line(fmt::format("proven {} jitter {}\n", bool_list(model.proven), number_list(model.jitter)));
    if (kept.size() != run.placement.edges.size()) run.place(std::move(kept));
}

// Returns the median absolute deviation times num::three_sigma_per_mad plus 1 s. Example: if that
// product is under 1 s, the sum falls below 2 s and is raised to 2 s. Fewer than three deviations
// give the 60 s default.
double rematch_jitter(std::vector<double> deviations_s) {
    if (deviations_s.size() < rematch_min_deviations) return rematch_unmeasured_jitter_s;
    double j = clock::median(std::move(deviations_s)) * num::three_sigma_per_mad + rematch_jitter_base_s;
    if (j < rematch_min_jitter_s) j = rematch_min_jitter_s;
    if (j > rematch_max_jitter_s) j = rematch_max_jitter_s;
    return j;
}

// True when clip j is predicted to start after clip i ends plus slack. Because candidates are
// sorted by position, every later candidate is then out of reach too.
bool beyond_reach(double predicted_j_s, double predicted_i_s, float duration_i_s, double slack_s) {
    return predicted_j_s > predicted_i_s + static_cast<double>(duration_i_s) + slack_s;
}

// Predicts where clips lie from their recording times and the clock offsets the current placement
// shows per track. It then correlates each pair on different tracks of one cluster only within a
// lag window around the predicted difference, widened by both tracks' jitter.
std::vector<graph::Edge> guided_edges(std::span<const ClipInput> clips, const std::vector<bool>& usable,
                                      std::span<const float> durations_s, const SyncOptions& options,
                                      const graph::Placement& placement) {
    std::vector<graph::Edge> found;
    const uint32_t tracks = track_count(clips);

    // Clock offsets per (track, group), their medians and the per-track deviations.
    std::map<clock::TrackGroup, std::vector<double>> key_values;
    // Each clock offset is placed offset minus recorded time. A clip needs an offset, a group and
    // a recording time to count.
    for (std::size_t k = 0; k < clips.size() && k < placement.offsets.size(); ++k) {
        const auto& off = placement.offsets[k];
        const auto& grp = placement.groups[k];
        if (!off || !grp || !clips[k].recorded_s) continue;
        key_values[{clips[k].track, *grp}].push_back(static_cast<double>(*off) - *clips[k].recorded_s);
    }
    std::map<clock::TrackGroup, double> key_median;
    std::vector<std::vector<double>> deviations(tracks);
    for (const auto& [key, values] : key_values) {
        const double med = clock::median(values);
        key_median.emplace(key, med);
        // A key with one value deviates zero from its own median, so only keys with two or more
        // values feed the deviations.
        if (values.size() >= 2)
            for (const double v : values) deviations[key.first].push_back(std::fabs(v - med));
    }
    std::vector<double> track_jitter(tracks);
    for (uint32_t t = 0; t < tracks; ++t) track_jitter[t] = rematch_jitter(std::move(deviations[t]));

    // Median clock difference of every ordered track pair that shares a group.
    std::map<std::pair<uint32_t, uint32_t>, std::vector<double>> pair_diffs;
    // Both orders of each track pair are filled, so a link exists in each direction. Each link's
    // value is the median over the groups the two tracks share.
    for (const auto& [k1, m1] : key_median)
        for (const auto& [k2, m2] : key_median)
            if (k1.second == k2.second && k1.first != k2.first) pair_diffs[{k1.first, k2.first}].push_back(m1 - m2);
    std::vector<std::vector<std::pair<uint32_t, double>>> links(tracks);
    for (auto& [tp, diffs] : pair_diffs) links[tp.first].emplace_back(tp.second, clock::median(std::move(diffs)));

    // Track offsets relative to the root of each linked cluster, breadth first.
    std::vector<std::optional<TrackOffset>> track_offset(tracks);
    // Each unvisited track that has links roots a cluster at offset 0. A neighbour v gets u's
    // offset minus d. Example: medians 10 for u and 4 for v give d = 6, so a v clip recorded at
    // 100 is predicted at 94 on the root's clock.
    for (uint32_t t = 0; t < tracks; ++t) {
        // Tracks with no shared group get no offset, and their clips never become candidates.
        if (track_offset[t] || links[t].empty()) continue;
        track_offset[t] = TrackOffset{t, 0.0, track_jitter[t]};
        std::queue<uint32_t> queue;
        queue.push(t);
        while (!queue.empty()) {
            const uint32_t u = queue.front();
            queue.pop();
            for (const auto& [v, d] : links[u]) {
                if (track_offset[v]) continue;
                track_offset[v] = TrackOffset{t, track_offset[u]->offset_s - d,
                                              num::fmax(track_offset[u]->jitter_s, track_jitter[v])};
                queue.push(v);
            }
        }
    }

    // Predicted positions of usable clips with a recording time on a linked track.
    std::vector<std::optional<Prediction>> predicted(clips.size());
    std::vector<uint32_t> candidates;
    for (std::size_t k = 0; k < clips.size(); ++k) {
        if (!usable[k] || !clips[k].recorded_s || !track_offset[clips[k].track]) continue;
        const auto& to = *track_offset[clips[k].track];
        predicted[k] = Prediction{to.root, *clips[k].recorded_s + to.offset_s};
        candidates.push_back(static_cast<uint32_t>(k));
    }
    // total_less orders the positions. The stable sort keeps equal positions in index order.
    std::stable_sort(candidates.begin(), candidates.end(), [&](uint32_t x, uint32_t y) {
        return num::total_less(predicted[x]->position_s, predicted[y]->position_s);
    });

    double max_jitter = 0.0;
    for (const double j : track_jitter) max_jitter = num::fmax(max_jitter, j);
    // rematch_jitter already caps each jitter at 600 s, so the slack is at most 1200 s.
    const double slack_s = 2.0 * std::min(max_jitter, rematch_max_jitter_s);

    // The minimum overlap in frames, saturated so it fits an int64_t.
    const auto f = static_cast<int64_t>(
        std::min<uint64_t>(num::saturate<uint64_t>(options.min_overlap_s * frames_per_second), INT64_MAX));
    const MatchTests tests{options.min_confidence, options.min_noise_span_s * frames_per_second,
                           options.guided_min_significance, options.min_peak_ratio};
    for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
        const uint32_t i = candidates[ci];
        const auto& pi = *predicted[i];
        const auto& ci_track = *track_offset[clips[i].track];
        const auto frames_i = static_cast<int64_t>(clips[i].features.size());
        // Only later candidates are paired, so each pair is tried once, with i never after j.
        for (std::size_t cj = ci + 1; cj < candidates.size(); ++cj) {
            const uint32_t j = candidates[cj];
            const auto& pj = *predicted[j];
            if (beyond_reach(pj.position_s, pi.position_s, durations_s[i], slack_s)) break;
            // Clusters with different roots share no clock, so their positions cannot be compared.
            if (pj.root != pi.root || clips[j].track == clips[i].track) continue;
            const auto& gi = placement.groups[i];
            const auto& gj = placement.groups[j];
            // Clips already in one placed group are not searched again.
            if (gi && gj && *gi == *gj) continue;
            // e is the expected lag and s its half-width. Example: e = 10 s and s = 3 s search 7 s
            // to 13 s in frames, narrowed so at least f frames overlap.
            const double e = pj.position_s - pi.position_s;
            const double s = ci_track.jitter_s + track_offset[clips[j].track]->jitter_s;
            const auto frames_j = static_cast<int64_t>(clips[j].features.size());
            const int64_t lo =
                std::max(num::saturate<int64_t>(std::floor(frames_per_second_d * (e - s))), f - frames_j);
            const int64_t hi = std::min(num::saturate<int64_t>(std::ceil(frames_per_second_d * (e + s))), frames_i - f);
            if (hi < lo) continue;
            const auto m =
                correlate::best_match_in(clips[i].features, clips[j].features, static_cast<uint64_t>(f), lo, hi);
            // Every passing pair adds an edge, not just the best partner of i.
            if (m && passes(*m, tests)) found.push_back(audio_edge(i, j, *m));
        }
    }
    return found;
}

// Does nothing when no pair passes. Otherwise it re-places with the honoured edges plus the found
// ones, each recorded as accepted.
void guided_rematch(RunState& run) {
    auto found = guided_edges(run.clips, run.usable, run.durations_s, run.options, run.placement);
    if (found.empty()) return;
    auto next = honoured_edges(run.placement);
    for (auto& e : found) {
        run.record_accepted(e);
        next.push_back(e);
    }
    run.place(std::move(next));
}

}  // namespace synccore::run
