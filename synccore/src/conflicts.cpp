// Conflict finding and the conflict loop that cuts the edges responsible.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <utf8/quoted.hpp>

#include "diag.hpp"
#include "run_state.hpp"
#include "synccore/clock.hpp"
#include "synccore/numeric.hpp"

namespace synccore::run {

namespace {

// Two clips of one source overlap when the later one starts this long before the earlier ends.
constexpr float overlap_slack_s = 0.5f;
// Clips starting and lasting within these of each other are copies of one recording.
constexpr float copy_start_s = 0.5f;
constexpr float copy_length_s = 1.0f;

// A clip with no folder counts as folder 0, so it is swept together with clips whose folder is 0.
uint32_t folder_of(const ClipInput& c) {
    return c.folder.value_or(0);
}

// Honoured audio edges of the placement that touch the clip.
std::size_t audio_edges_at(const graph::Placement& p, uint32_t clip) {
    // Clock edges are left out, so a clip held only by clock edges counts 0 here; cut_conflicts
    // uses this count to spot clips that hang on a single audio match.
    std::size_t n = 0;
    for (const auto& e : p.edges)
        if (e.honoured && !e.by_clock && (e.a == clip || e.b == clip)) ++n;
    return n;
}

// A linear search keeps only the first position of each edge; these lists are no longer than the
// conflicts found in one round.
void add_once(std::vector<std::size_t>& list, std::size_t pos) {
    if (std::find(list.begin(), list.end(), pos) == list.end()) list.push_back(pos);
}

// Gives "None" when no edge was found, else the two clip ids and the edge's confidence to one
// decimal, quoted inside "Some(...)".
std::string edge_label(const RunState& run, std::optional<std::size_t> w) {
    if (!w) return "None";
    const auto& e = run.placement.edges[*w];
    return "Some(" +
           utf8::debug_quoted(fmt::format("{} - {} conf {}", run.clips[e.a].id, run.clips[e.b].id,
                                          diag::one_decimal(e.m.confidence))) +
           ")";
}

}  // namespace

std::vector<Conflict> conflicts(std::span<const ClipInput> clips, std::span<const float> durations_s,
                                const graph::Placement& placement, const clock::ClockModel* model) {
    std::vector<Conflict> out;
    // Dereferences without a check: only clips that have an offset reach it, as filtered below.
    const auto offset = [&](uint32_t k) { return *placement.offsets[k]; };
    // A clip with no known duration is treated as lasting 0 s, so it ends where it starts but can
    // still be overlapped.
    const auto duration = [&](uint32_t k) { return k < durations_s.size() ? durations_s[k] : 0.0f; };

    // Sweep over the placed clips by track, folder and offset.
    std::vector<uint32_t> placed;
    for (std::size_t k = 0; k < clips.size() && k < placement.offsets.size(); ++k)
        if (placement.offsets[k]) placed.push_back(static_cast<uint32_t>(k));
    // Sorting by track, then folder, means that a change of track or folder empties the active
    // list, so only clips of one track and folder are compared.
    std::stable_sort(placed.begin(), placed.end(), [&](uint32_t x, uint32_t y) {
        if (clips[x].track != clips[y].track) return clips[x].track < clips[y].track;
        if (folder_of(clips[x]) != folder_of(clips[y])) return folder_of(clips[x]) < folder_of(clips[y]);
        return num::total_less(offset(x), offset(y));
    });
    std::vector<uint32_t> active;
    for (const uint32_t x : placed) {
        // Keeps only earlier clips that share track, folder and group with x and still run more
        // than the slack past x's start. Example: a at 10 s lasting 5 s ends at 15; x at 14.6 s
        // gives 15 > 15.1, which is false, so a leaves; x at 14 s keeps a.
        std::erase_if(active, [&](uint32_t a) {
            return !(clips[a].track == clips[x].track && folder_of(clips[a]) == folder_of(clips[x]) &&
                     placement.groups[a] == placement.groups[x] &&
                     offset(a) + duration(a) > offset(x) + overlap_slack_s);
        });
        for (const uint32_t a : active) {
            // A near-identical start and length mark a copy, which is not reported; e.g. 10 s
            // lasting 5 s against 10.3 s lasting 5.8 s.
            const bool copies = std::fabs(offset(a) - offset(x)) <= copy_start_s &&
                                std::fabs(duration(a) - duration(x)) <= copy_length_s;
            if (!copies) out.emplace_back(a, x);
        }
        active.push_back(x);
    }

    // Clips whose residual disagrees with the others of their proven track in one group.
    if (model == nullptr) return out;
    // Keyed by track and group, so each track's clips in one group are judged only against each
    // other.
    std::map<clock::TrackGroup, std::vector<std::pair<uint32_t, double>>> residuals;
    for (std::size_t k = 0; k < clips.size() && k < placement.offsets.size(); ++k) {
        const auto& c = clips[k];
        // A clip needs a group, a recorded time and an offset; tracks that are not proven, or that
        // have no median for that group, are skipped too.
        if (!placement.groups[k] || !c.recorded_s || !placement.offsets[k]) continue;
        if (c.track >= model->proven.size() || !model->proven[c.track]) continue;
        const auto med = model->medians.find({c.track, *placement.groups[k]});
        if (med == model->medians.end()) continue;
        // The residual is how far the placed offset departs from the recorded time plus the
        // group's median; clips that agree sit near 0.
        const double r = static_cast<double>(*placement.offsets[k]) - *c.recorded_s - med->second;
        residuals[med->first].emplace_back(static_cast<uint32_t>(k), r);
    }
    for (const auto& [key, list] : residuals) {
        if (list.size() < 2) continue;
        const double jitter = model->jitter[key.first];
        // With two clips neither can serve as the reference, so only their difference is tested,
        // against twice the track's jitter.
        if (list.size() == 2) {
            if (std::fabs(list[0].second - list[1].second) > 2.0 * jitter)
                out.emplace_back(list[0].first, list[1].first);
            continue;
        }
        // The reference is the clip with the smallest absolute residual (the first one on a tie);
        // each other clip beyond jitter conflicts with it. Example: residuals 0.1, -0.05 and 0.9
        // with jitter 0.2 pick -0.05 and report only the 0.9 clip.
        std::size_t ref = 0;
        for (std::size_t k = 1; k < list.size(); ++k)
            if (std::fabs(list[k].second) < std::fabs(list[ref].second)) ref = k;
        for (std::size_t k = 0; k < list.size(); ++k)
            if (k != ref && std::fabs(list[k].second) > jitter) out.emplace_back(list[ref].first, list[k].first);
    }
    return out;
}

std::optional<std::size_t> weakest_tree_edge(const graph::Placement& placement, uint32_t x, uint32_t y) {
    if (x == y) return std::nullopt;
    // Sized to hold x and y even when they lie beyond the offsets, so seen and way can be indexed
    // by them.
    const std::size_t n =
        std::max({placement.offsets.size(), static_cast<std::size_t>(x) + 1, static_cast<std::size_t>(y) + 1});
    std::vector<std::vector<std::pair<uint32_t, std::size_t>>> next(n);
    for (const uint32_t k : placement.tree) {
        const auto& e = placement.edges[k];
        // Tree edges that name clips beyond n are left out of the adjacency lists.
        if (e.a >= n || e.b >= n) continue;
        next[e.a].emplace_back(e.b, k);
        next[e.b].emplace_back(e.a, k);
    }
    std::vector<bool> seen(n, false);
    std::vector<std::optional<std::pair<uint32_t, std::size_t>>> way(n);
    // Breadth-first search from x; way records, for each clip reached, the clip and edge it was
    // reached through.
    std::deque<uint32_t> queue{x};
    seen[x] = true;
    bool arrived = false;
    while (!queue.empty()) {
        const uint32_t u = queue.front();
        queue.pop_front();
        if (u == y) {
            arrived = true;
            break;
        }
        for (const auto& [v, k] : next[u]) {
            if (seen[v]) continue;
            seen[v] = true;
            way[v] = std::make_pair(u, k);
            queue.push_back(v);
        }
    }
    // No tree path joins x and y.
    if (!arrived) return std::nullopt;
    std::optional<std::size_t> weakest;
    // Walks back from y to x along way; the strict less-than keeps, among equal confidences, the
    // edge nearest y.
    for (uint32_t v = y; v != x;) {
        const auto [u, k] = *way[v];
        if (!weakest || placement.edges[k].m.confidence < placement.edges[*weakest].m.confidence) weakest = k;
        v = u;
    }
    return weakest;
}

int cut_conflicts(RunState& run) {
    // Counts the rounds that found conflicts; it is 0 when the first check finds none.
    int iteration = 0;
    for (;;) {
        std::optional<clock::ClockModel> model;
        // The clock model is rebuilt each round because it is derived from the placement, which
        // the previous round changed.
        if (run.options.clock_model) model = clock::ClockModel::build(run.clips, run.placement);
        const auto found = conflicts(run.clips, run.durations_s, run.placement, model ? &*model : nullptr);
        if (found.empty()) break;
        ++iteration;
        std::vector<std::size_t> cut;
        std::vector<uint32_t> excluded;
        const auto& edges = run.placement.edges;
        for (const auto& [x, y] : found) {
            if (diag::vdebug_set())
                diag::write_line(fmt::format("CONFLICT\t{}\t{}\tcut {}\n", run.clips[x].id, run.clips[y].id,
                                             edge_label(run, weakest_tree_edge(run.placement, x, y))));
            const std::size_t sx = audio_edges_at(run.placement, x);
            const std::size_t sy = audio_edges_at(run.placement, y);
            // Example: counts 1 and 4 detach the clip with 1; counts 2 and 3 fall through to the
            // weakest tree edge instead.
            if (std::min(sx, sy) <= 1 && std::max(sx, sy) >= 3) {
                // A clip hanging on one edge against a well-connected one: detach the weak clip.
                const uint32_t loose = sx < sy ? x : y;
                for (std::size_t k = 0; k < edges.size(); ++k)
                    if (edges[k].honoured && !edges[k].by_clock && (edges[k].a == loose || edges[k].b == loose))
                        add_once(cut, k);
            } else if (const auto w = weakest_tree_edge(run.placement, x, y)) {
                add_once(cut, *w);
            } else {
                // With no tree path between them there is no edge to cut, so y alone is taken out
                // of the run.
                excluded.push_back(y);
            }
        }
        for (const uint32_t k : excluded) run.excluded[k] = true;
        std::vector<graph::Edge> next;
        next.reserve(edges.size());
        for (std::size_t k = 0; k < edges.size(); ++k) {
            const auto& e = edges[k];
            // Edges that are not honoured are dropped along with the cut ones and any that touch
            // an excluded clip.
            if (!e.honoured || std::find(cut.begin(), cut.end(), k) != cut.end()) continue;
            if (std::find(excluded.begin(), excluded.end(), e.a) != excluded.end() ||
                std::find(excluded.begin(), excluded.end(), e.b) != excluded.end())
                continue;
            next.push_back(e);
        }
        // The new list is complete before run.place is called, since edges refers into
        // run.placement.
        run.place(std::move(next));
        // Stops at the cap even when conflicts remain; the returned count then equals the cap.
        if (iteration == max_conflict_iterations) break;
    }
    return iteration;
}

}  // namespace synccore::run
