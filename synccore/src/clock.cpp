// Clock model: per-track residuals (timeline offset minus recording time), their steadiness
// (jitter, proven), the links between trusted clocks (anchors) and the clock edges for clips
// the placement left out. All clock arithmetic is in 64-bit floats.
#include "synccore/clock.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>

#include "clock_durations.hpp"
#include "synccore/numeric.hpp"

namespace synccore::clock {
namespace {

// Added to every measured spread before clamping, so a track whose residuals agree exactly still
// gets 1.5 s, and the proven test compares against this floor too.
constexpr double jitter_floor_s = 1.5;
// A track needs this many deviations before its clock is measured.
constexpr std::size_t min_deviations = 4;

// Clips past the end of the flags count as unflagged.
bool flag_of(const std::vector<bool>& flags, uint32_t clip) {
    return clip < flags.size() && flags[clip];
}

// A stretch one track already takes on the timeline, in seconds.
struct Interval {
    uint32_t track;
    double start_s;
    double end_s;
};

}  // namespace

// Takes its argument by value, so sorting leaves the caller's data alone. Empty gives 0. An even
// count averages the middle two: {3, 1, 2, 10} sorts to 1, 2, 3, 10 and gives 2.5.
double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end(), num::TotalLess{});
    const std::size_t mid = values.size() / 2;
    if (values.size() % 2 == 1) return values[mid];
    return 0.5 * (values[mid - 1] + values[mid]);
}

ClockModel ClockModel::build(std::span<const ClipInput> clips, const graph::Placement& placement) {
    std::size_t tracks = 0;
    // The track count is one past the highest track number seen, so gaps in the numbering leave
    // unmeasured, unproven, unanchored tracks.
    for (const ClipInput& c : clips) tracks = std::max<std::size_t>(tracks, std::size_t{c.track} + 1);

    ClockModel model;
    model.jitter.assign(tracks, unmeasured_jitter_s);
    model.proven.assign(tracks, false);
    model.anchors.assign(tracks, std::nullopt);

    std::map<TrackGroup, std::vector<double>> residuals;
    const std::size_t placed = std::min({clips.size(), placement.offsets.size(), placement.groups.size()});
    for (std::size_t i = 0; i < placed; ++i) {
        const auto& off = placement.offsets[i];
        const auto& grp = placement.groups[i];
        if (!clips[i].recorded_s || !off || !grp) continue;
        // One residual per placed clip with a recording time, keyed by (track, group): offset 100
        // s with recording time 40 s gives 60 s.
        residuals[{clips[i].track, *grp}].push_back(static_cast<double>(*off) - *clips[i].recorded_s);
    }

    std::vector<std::vector<double>> deviations(tracks);
    for (const auto& [key, values] : residuals) {
        const double med = median(values);
        model.medians.emplace(key, med);
        // A group with one residual still gets its median, but adds no deviations.
        if (values.size() < 2) continue;
        for (double v : values) deviations[key.first].push_back(std::fabs(v - med));
    }

    for (std::size_t t = 0; t < tracks; ++t) {
        // The deviations of all of a track's groups are pooled. Fewer than four keep the
        // unmeasured jitter and leave it unproven.
        if (deviations[t].size() < min_deviations) continue;
        const double v = num::three_sigma_per_mad * median(std::move(deviations[t])) + jitter_floor_s;
        model.jitter[t] = std::clamp(v, min_jitter_s, max_jitter_s);
        // Proven is judged on the unclamped value, so clamping cannot make a track proven.
        model.proven[t] = v <= proven_jitter_limit_s;
    }

    // Clock differences between proven tracks that share groups; ordered so runs repeat.
    std::map<uint32_t, std::vector<std::pair<uint32_t, double>>> proven_by_group;
    for (const auto& [key, med] : model.medians) {
        if (model.proven[key.first]) proven_by_group[key.second].emplace_back(key.first, med);
    }
    std::map<std::pair<uint32_t, uint32_t>, std::vector<double>> differences;
    for (const auto& [grp, entries] : proven_by_group) {
        for (const auto& [ta, ma] : entries) {
            for (const auto& [tb, mb] : entries) {
                // Both orders of each pair are kept, so every link can be walked either way. The
                // medians over shared groups come out as exact negatives.
                if (ta != tb) differences[{ta, tb}].push_back(ma - mb);
            }
        }
    }
    std::vector<std::vector<std::pair<uint32_t, double>>> links(tracks);
    for (auto& [pair, values] : differences) links[pair.first].emplace_back(pair.second, median(std::move(values)));

    // Breadth-first over the links. Each proven track not yet reached becomes its own root at
    // offset 0. A linked track gets its parent's offset less d. Root u with medians 60 and v with
    // 50 gives d = 10, so v's offset is -10. Links join only proven tracks, so an unproven track
    // never gets an anchor.
    std::deque<uint32_t> queue;
    for (uint32_t t = 0; t < tracks; ++t) {
        if (!model.proven[t] || model.anchors[t]) continue;
        model.anchors[t] = Anchor{t, 0.0};
        queue.push_back(t);
        while (!queue.empty()) {
            const uint32_t u = queue.front();
            queue.pop_front();
            for (const auto& [v, d] : links[u]) {
                if (model.anchors[v]) continue;
                model.anchors[v] = Anchor{t, model.anchors[u]->clock_offset_s - d};
                queue.push_back(v);
            }
        }
    }
    return model;
}

std::optional<ExpectedOffset> ClockModel::expected_offset(std::span<const ClipInput> clips, uint32_t i,
                                                          uint32_t j) const {
    // A bad clip index is a caller error and throws. A clip without a recording time, or on tracks
    // with different roots, just gives no expectation.
    if (i >= clips.size() || j >= clips.size()) throw std::logic_error("expected_offset: clip number out of range");
    const ClipInput& ci = clips[i];
    const ClipInput& cj = clips[j];
    if (!ci.recorded_s || !cj.recorded_s) return std::nullopt;
    if (ci.track >= anchors.size() || cj.track >= anchors.size()) return std::nullopt;
    const auto& ai = anchors[ci.track];
    const auto& aj = anchors[cj.track];
    if (!ai || !aj || ai->root != aj->root) return std::nullopt;
    // The recording-time gap corrected by the two clocks' offsets, with a tolerance that is the
    // sum of both tracks' jitter.
    return ExpectedOffset{(*cj.recorded_s - *ci.recorded_s) - (ai->clock_offset_s - aj->clock_offset_s),
                          jitter[ci.track] + jitter[cj.track]};
}

std::optional<double> ClockModel::offset_in_group(uint32_t track, uint32_t group) const {
    // The track's own median in the group wins. Otherwise it is borrowed from a track on the same
    // root.
    if (auto it = medians.find({track, group}); it != medians.end()) return it->second;
    if (track >= anchors.size() || !anchors[track]) return std::nullopt;
    const Anchor& mine = *anchors[track];
    // The first linked track in track order, i.e. in the map's order.
    for (uint32_t other_track = 0; other_track < anchors.size(); ++other_track) {
        const auto& other = anchors[other_track];
        if (!other || other->root != mine.root) continue;
        if (auto it = medians.find({other_track, group}); it != medians.end()) {
            // Shifted by the clock difference between the two tracks, so the borrowed residual
            // becomes this track's.
            return it->second + (mine.clock_offset_s - other->clock_offset_s);
        }
    }
    return std::nullopt;
}

std::vector<graph::Edge> ClockModel::placement_edges(std::span<const ClipInput> clips,
                                                     const graph::Placement& placement,
                                                     std::span<const float> durations_s,
                                                     const std::vector<bool>& excluded) const {
    struct Extent {
        double start_s;
        double end_s;
        uint32_t anchor_clip;  // lowest-numbered clip of the group
    };
    auto offset_of = [&](uint32_t c) -> std::optional<float> {
        return c < placement.offsets.size() ? placement.offsets[c] : std::nullopt;
    };
    auto group_of = [&](uint32_t c) -> std::optional<uint32_t> {
        return c < placement.groups.size() ? placement.groups[c] : std::nullopt;
    };

    std::map<uint32_t, Extent> extents;
    std::vector<Interval> occupied;
    for (uint32_t c = 0; c < clips.size(); ++c) {
        const auto off = offset_of(c);
        const auto grp = group_of(c);
        if (!off || !grp) continue;
        const double start = static_cast<double>(*off);
        const double end = start + duration_of(durations_s, c);
        // Clips are visited in ascending order and try_emplace keeps the first entry, so the
        // group's anchor clip is the first clip that has an offset.
        auto [it, fresh] = extents.try_emplace(*grp, Extent{start, end, c});
        if (!fresh) {
            it->second.start_s = std::fmin(it->second.start_s, start);
            it->second.end_s = std::fmax(it->second.end_s, end);
        }
        occupied.push_back({clips[c].track, start, end});
    }

    std::vector<graph::Edge> out;
    for (uint32_t c = 0; c < clips.size(); ++c) {
        const ClipInput& clip = clips[c];
        // Only unplaced, unexcluded clips with a recording time on a proven track are predicted.
        if (offset_of(c) || flag_of(excluded, c) || !clip.recorded_s) continue;
        if (clip.track >= proven.size() || !proven[clip.track]) continue;
        const double duration = duration_of(durations_s, c);

        std::optional<double> best_gap;
        const Extent* best = nullptr;
        double best_start = 0.0;
        for (const auto& [grp, ext] : extents) {
            const auto r = offset_in_group(clip.track, grp);
            if (!r) continue;
            const double p = *clip.recorded_s + *r;
            const double q = p + duration;
            // Distance from the predicted stretch [p, q] to the group's extent, 0 when they
            // overlap. With an extent of 140–200 s: p 100, q 130 gives 10; p 210 gives 10; p 150
            // gives 0.
            const double gap = q < ext.start_s ? ext.start_s - q : (p <= ext.end_s ? 0.0 : p - ext.end_s);
            // The negated test also drops a NaN gap.
            if (!(gap <= max_group_gap_s)) continue;
            // Only a strictly smaller gap replaces the best, so on a tie the lowest group number
            // in map order keeps it.
            if (best_gap && !(gap < *best_gap)) continue;
            best_gap = gap;
            best = &ext;
            best_start = p;
        }
        if (!best) continue;

        const double p = best_start;
        const double q = p + duration;
        // At most 1 s of overlap at either end with the same track's clips is tolerated.
        const double margin = std::fmin(jitter[clip.track], 1.0);
        const bool collides = std::any_of(occupied.begin(), occupied.end(), [&](const Interval& iv) {
            return iv.track == clip.track && q > iv.start_s + margin && p < iv.end_s - margin;
        });
        if (collides) continue;

        graph::Edge e;
        e.a = best->anchor_clip;
        e.b = c;
        // The edge's offset is measured from the anchor clip's placed offset, not from the group's
        // start.
        e.m.offset_s = static_cast<float>(p - static_cast<double>(*offset_of(best->anchor_clip)));
        e.honoured = true;
        e.by_clock = true;
        out.push_back(e);
        // The new stretch is marked as taken, so a later clip of the same track predicted onto it
        // is dropped. The result therefore depends on clip order.
        occupied.push_back({clip.track, p, q});
    }
    return out;
}

}  // namespace synccore::clock
