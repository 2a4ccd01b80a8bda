// One lane, one clock: the clips of a track are one recorder's only where the sound agrees.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "run_state.hpp"
#include "synccore/clock.hpp"

namespace synccore::run {

namespace {

// Two clips of one recorder disagree when their residuals differ by more than two clocks' least
// jitter, plus what a clock drifting by 200 ppm gathers between their recorded times.
constexpr double lane_tolerance_s = 4.0;
constexpr double lane_drift_per_s = 200e-6;
// A recorder cannot record two clips at once; overlaps up to this are rounding.
constexpr double lane_overlap_margin_s = 1.0;

// What the sound says of one clip of a lane.
struct Placed {
    uint32_t clip;
    uint32_t group;
    double start_s;
    double end_s;
    std::optional<double> recorded_s;
    std::optional<double> residual_s;
};

struct Unit {
    std::vector<uint32_t> members;  // clips
    std::vector<Placed> placed;     // its clips placed by the sound
};

bool residuals_disagree(const Placed& a, const Placed& b) {
    if (!a.residual_s || !b.residual_s) return false;
    const double apart_s = std::fabs(*a.recorded_s - *b.recorded_s);
    return std::fabs(*a.residual_s - *b.residual_s) > lane_tolerance_s + lane_drift_per_s * apart_s;
}

bool overlap(const Placed& a, const Placed& b) {
    return std::min(a.end_s, b.end_s) - std::max(a.start_s, b.start_s) > lane_overlap_margin_s;
}

// Units contradict each other when, in one group, their residuals disagree by their medians or
// (for folders) two of their clips overlap; they agree when their residuals meet somewhere.
struct Verdict {
    bool contradict = false;
    bool agree = false;
};

Verdict compare(const Unit& u, const Unit& v, bool by_folder) {
    Verdict out;
    std::map<uint32_t, std::pair<std::vector<double>, std::vector<double>>> residuals;  // group -> (u, v)
    for (const auto& a : u.placed) {
        if (a.residual_s) residuals[a.group].first.push_back(*a.residual_s);
        for (const auto& b : v.placed)
            if (by_folder && a.group == b.group && overlap(a, b)) out.contradict = true;
    }
    for (const auto& b : v.placed)
        if (b.residual_s) residuals[b.group].second.push_back(*b.residual_s);
    for (const auto& [g, r] : residuals) {
        if (r.first.empty() || r.second.empty()) continue;
        // The medians' own recorded times are not at hand: the clips nearest each median stand for them.
        const double mu = clock::median(r.first), mv = clock::median(r.second);
        auto nearest = [&](const Unit& w, double m) {
            const Placed* best = nullptr;
            for (const auto& p : w.placed)
                if (p.group == g && p.residual_s &&
                    (!best || std::fabs(*p.residual_s - m) < std::fabs(*best->residual_s - m)))
                    best = &p;
            return *best;
        };
        Placed pu = nearest(u, mu), pv = nearest(v, mv);
        pu.residual_s = mu;
        pv.residual_s = mv;
        (residuals_disagree(pu, pv) ? out.contradict : out.agree) = true;
    }
    return out;
}

}  // namespace

std::optional<std::vector<uint32_t>> lanes_taken_apart(std::span<const ClipInput> clips,
                                                       const graph::Placement& placement,
                                                       std::span<const float> durations_s) {
    const uint32_t tracks = track_count(clips);
    std::vector<uint32_t> track_of(clips.size());
    for (size_t k = 0; k < clips.size(); ++k) track_of[k] = clips[k].track;
    uint32_t next = tracks;
    bool split = false;
    for (uint32_t t = 0; t < tracks; ++t) {
        std::vector<uint32_t> members;
        for (uint32_t k = 0; k < clips.size(); ++k)
            if (clips[k].track == t) members.push_back(k);
        if (members.size() < 2) continue;
        // Numbered card folders joined into one track are taken apart whole; a lane of one
        // folder, clip by clip.
        const uint32_t first_folder = clips[members.front()].folder.value_or(0);
        const bool by_folder = std::any_of(members.begin(), members.end(),
                                           [&](uint32_t k) { return clips[k].folder.value_or(0) != first_folder; });
        std::vector<Unit> units;
        std::map<uint32_t, size_t> unit_of_folder;
        for (const uint32_t k : members) {
            size_t u = units.size();
            if (by_folder) u = unit_of_folder.try_emplace(clips[k].folder.value_or(0), units.size()).first->second;
            if (u == units.size()) units.emplace_back();
            units[u].members.push_back(k);
            const auto& off = k < placement.offsets.size() ? placement.offsets[k] : std::nullopt;
            const auto& group = k < placement.groups.size() ? placement.groups[k] : std::nullopt;
            if (!off || !group) continue;
            Placed p{k, *group, *off, static_cast<double>(*off) + durations_s[k], clips[k].recorded_s, std::nullopt};
            if (p.recorded_s) p.residual_s = p.start_s - *p.recorded_s;
            units[u].placed.push_back(p);
        }

        // Each unit joins the first part that none of its units contradicts, preferring one whose
        // clock it shares; otherwise it opens a part of its own.
        std::vector<std::vector<size_t>> parts;
        std::vector<size_t> part_of(units.size(), 0);
        for (size_t u = 0; u < units.size(); ++u) {
            std::optional<size_t> chosen, open;
            for (size_t p = 0; p < parts.size() && !chosen; ++p) {
                bool contradicted = false, shared = false;
                for (const size_t v : parts[p]) {
                    const auto verdict = compare(units[u], units[v], by_folder);
                    contradicted = contradicted || verdict.contradict;
                    shared = shared || verdict.agree;
                }
                if (contradicted) continue;
                if (shared) chosen = p;
                if (!open) open = p;
            }
            if (!chosen) chosen = open;
            if (!chosen) {
                chosen = parts.size();
                parts.emplace_back();
            }
            parts[*chosen].push_back(u);
            part_of[u] = *chosen;
        }
        if (parts.size() < 2) continue;
        if (!by_folder) {
            // A lone clip against its lane is more likely a false match than another recorder:
            // the clock veto judges it. A clip the sound did not place cannot tell whose clock it
            // runs on, so it keeps none: alone on its track, it is placed by its sound or not at all.
            std::vector<size_t> timed(parts.size(), 0);
            for (size_t u = 0; u < units.size(); ++u)
                for (const auto& p : units[u].placed)
                    if (p.residual_s) ++timed[part_of[u]];
            size_t real = 0;
            for (const size_t n : timed)
                if (n >= 2) ++real;
            if (real < 2) continue;
            std::vector<std::optional<uint32_t>> track_of_part(parts.size());
            for (size_t p = 0, seen = 0; p < parts.size(); ++p) {
                if (timed[p] < 2) continue;
                track_of_part[p] = seen++ == 0 ? t : next++;
            }
            for (size_t u = 0; u < units.size(); ++u)
                for (const uint32_t k : units[u].members) {
                    const bool placed = !units[u].placed.empty();
                    if (const auto own = track_of_part[part_of[u]]; own && placed)
                        track_of[k] = *own;
                    else
                        track_of[k] = !placed && clips[k].recorded_s ? next++ : t;
                }
        } else {
            for (size_t u = 0; u < units.size(); ++u) {
                const uint32_t to = part_of[u] == 0 ? t : next + static_cast<uint32_t>(part_of[u]) - 1;
                for (const uint32_t k : units[u].members) track_of[k] = to;
            }
            next += static_cast<uint32_t>(parts.size()) - 1;
        }
        split = true;
    }
    if (!split) return std::nullopt;
    return track_of;
}

}  // namespace synccore::run
