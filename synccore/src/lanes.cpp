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

// What the sound says of one clip of a lane. Residuals are comparable within a frame: groups
// that other lanes' clocks join (each shifted by what their clocks say of the groups' placement).
struct Placed {
    uint32_t clip;
    uint32_t group;
    double start_s;
    double end_s;
    std::optional<double> recorded_s;
    std::optional<double> residual_s;
    uint32_t frame = 0;
};

// A group's frame and its residuals' shift in it.
struct Frame {
    uint32_t id;
    double shift_s;
};

// A folder of a lane that joins several, or one clip of a lane of one folder.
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

// How many of a set's own clips the sound puts on another recorder than the clips it is judged
// against (against) and on the same one (with).
struct Evidence {
    size_t against = 0;
    size_t with = 0;
};

// One false clip must not take a recorder apart, whatever it lies with: a set's own clips are the
// evidence that it is another recorder's, two of them or more, more than agree.
bool own_clips_disagree(const Evidence& e) {
    return e.against >= 2 && e.against > e.with;
}

// Each placed clip of x against the clips of y in its frame: against when it records while one of
// them does, or its residual disagrees with more of them than it agrees with; with when it agrees
// with as many or more.
void tally(const std::vector<Placed>& x, const std::vector<Placed>& y, Evidence& e) {
    for (const auto& a : x) {
        const bool at_once =
            std::any_of(y.begin(), y.end(), [&](const Placed& b) { return a.group == b.group && overlap(a, b); });
        size_t agree = 0, disagree = 0;
        if (a.residual_s)
            for (const auto& b : y)
                if (b.frame == a.frame && b.residual_s) ++(residuals_disagree(a, b) ? disagree : agree);
        if (at_once || disagree > agree)
            ++e.against;
        else if (agree > 0)
            ++e.with;
    }
}

// The median residual of every other lane's placed timed clips in each group, by (lane, group).
std::map<std::pair<uint32_t, uint32_t>, double> other_lanes_clocks(std::span<const ClipInput> clips,
                                                                   std::span<const uint32_t> lanes,
                                                                   const graph::Placement& placement, uint32_t judged) {
    std::map<std::pair<uint32_t, uint32_t>, std::vector<double>> residuals;
    for (size_t k = 0; k < clips.size(); ++k) {
        if (lanes[k] == judged || !clips[k].recorded_s || k >= placement.offsets.size() || !placement.offsets[k] ||
            !placement.groups[k])
            continue;
        residuals[{lanes[k], *placement.groups[k]}].push_back(static_cast<double>(*placement.offsets[k]) -
                                                              *clips[k].recorded_s);
    }
    std::map<std::pair<uint32_t, uint32_t>, double> out;
    for (const auto& [key, r] : residuals) out.emplace(key, clock::median(r));
    return out;
}

// The frames of the groups, for judging one lane: groups that the other lanes' clocks join are
// one frame, each group shifted by the median of what those clocks say of its placement against
// the groups already in the frame (separate shoots are laid out apart on the timeline); a group
// that no other lane's clock joins is a frame of its own.
std::map<uint32_t, Frame> group_frames(const std::map<std::pair<uint32_t, uint32_t>, double>& clocks,
                                       uint32_t group_count) {
    std::map<uint32_t, Frame> frames;
    for (uint32_t start = 0; start < group_count; ++start) {
        if (frames.contains(start)) continue;
        frames.emplace(start, Frame{start, 0.0});
        for (bool grown = true; grown;) {
            grown = false;
            for (uint32_t g = 0; g < group_count; ++g) {
                if (frames.contains(g)) continue;
                std::vector<double> shifts;
                for (const auto& [key, m] : clocks) {
                    const auto at = frames.find(key.second);
                    if (at == frames.end() || at->second.id != start) continue;
                    if (const auto here = clocks.find({key.first, g}); here != clocks.end())
                        shifts.push_back(at->second.shift_s + here->second - m);
                }
                if (shifts.empty()) continue;
                frames.emplace(g, Frame{start, clock::median(shifts)});
                grown = true;
            }
        }
    }
    return frames;
}

// Step 1: the lane's units (its folders, or its clips) with what the sound says of them.
std::vector<Unit> lane_units(std::span<const ClipInput> clips, const std::vector<uint32_t>& members,
                             const graph::Placement& placement, std::span<const float> durations_s, bool by_folder,
                             const std::map<uint32_t, Frame>& frames) {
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
        Placed p{k, *group, *off, static_cast<double>(*off) + durations_s[k], clips[k].recorded_s, std::nullopt, 0};
        const auto frame = frames.find(*group);
        p.frame = frame == frames.end() ? *group : frame->second.id;
        const double shift_s = frame == frames.end() ? 0.0 : frame->second.shift_s;
        if (p.recorded_s) p.residual_s = p.start_s - *p.recorded_s - shift_s;
        units[u].placed.push_back(p);
    }
    return units;
}

// Step 2: the parts the sound finds. Each unit joins the first part it is not apart from,
// preferring one whose clock it shares; otherwise it opens a part of its own. Folders are apart only
// where each has two clips or more of its own that the other's clips disagree with: the part's
// agreeing clips never count against a card of one or two clips that holds a false one, nor does a
// false clip that opened a part count against the card that follows.
std::vector<size_t> parts_by_sound(const std::vector<Unit>& units, bool by_folder, size_t& part_count) {
    std::vector<std::vector<Placed>> parts;  // the placed clips of each part
    std::vector<size_t> part_of(units.size(), 0);
    for (size_t u = 0; u < units.size(); ++u) {
        std::optional<size_t> chosen, open;
        for (size_t p = 0; p < parts.size() && !chosen; ++p) {
            Evidence of_unit;
            tally(units[u].placed, parts[p], of_unit);
            // A clip of a lane of one folder leaves a part it disagrees with; whether its own part
            // becomes a recorder is step 3's to say, by that part's own clips.
            bool apart = of_unit.against > of_unit.with;
            if (by_folder) {
                Evidence of_part;
                tally(parts[p], units[u].placed, of_part);
                apart = own_clips_disagree(of_unit) && own_clips_disagree(of_part);
            }
            if (apart) continue;
            if (of_unit.with > 0) chosen = p;
            if (!open) open = p;
        }
        if (!chosen) chosen = open;
        if (!chosen) {
            chosen = parts.size();
            parts.emplace_back();
        }
        parts[*chosen].insert(parts[*chosen].end(), units[u].placed.begin(), units[u].placed.end());
        part_of[u] = *chosen;
    }
    part_count = parts.size();
    return part_of;
}

// Step 3, a lane of folders: each part on a track of its own, the first on the lane's.
void tracks_by_folder(const std::vector<Unit>& units, const std::vector<size_t>& part_of, size_t part_count,
                      uint32_t lane, uint32_t& next, std::vector<uint32_t>& track_of) {
    for (size_t u = 0; u < units.size(); ++u) {
        const uint32_t to = part_of[u] == 0 ? lane : next + static_cast<uint32_t>(part_of[u]) - 1;
        for (const uint32_t k : units[u].members) track_of[k] = to;
    }
    next += static_cast<uint32_t>(part_count) - 1;
}

// The track of the part of the placed clips on either side of unit u in the lane's order (its
// files as numbered), where both sides have one and it is the same.
std::optional<uint32_t> track_between(const std::vector<Unit>& units, const std::vector<size_t>& part_of,
                                      const std::vector<std::optional<uint32_t>>& track_of_part, size_t u) {
    std::optional<uint32_t> before, after;
    for (size_t v = u; v-- > 0 && !before;)
        if (!units[v].placed.empty()) before = track_of_part[part_of[v]];
    for (size_t v = u + 1; v < units.size() && !after; ++v)
        if (!units[v].placed.empty()) after = track_of_part[part_of[v]];
    if (before && after && *before == *after) return before;
    return std::nullopt;
}

// Step 3, a lane of one folder: a part is another recorder only with two timed clips placed by
// the sound (a lone clip against its lane is more likely a false match: the clock veto judges it),
// and the lane is taken apart only into two such parts or more. A timed clip the sound did not
// place cannot tell whose clock it runs on: between two clips of one part in the lane's order (the
// files a camera numbered on from one to the next) it stays with that part and its clock; else on
// a track of its own it is matched again with the parts, and joins the one it agrees with once
// placed; until then it keeps no clock.
void tracks_by_clip(const std::vector<Unit>& units, std::span<const ClipInput> clips,
                    const std::vector<size_t>& part_of, size_t part_count, uint32_t lane, uint32_t& next,
                    std::vector<uint32_t>& track_of) {
    std::vector<size_t> timed(part_count, 0);
    for (size_t u = 0; u < units.size(); ++u)
        for (const auto& p : units[u].placed)
            if (p.residual_s) ++timed[part_of[u]];
    if (std::count_if(timed.begin(), timed.end(), [](size_t n) { return n >= 2; }) < 2) return;
    std::vector<std::optional<uint32_t>> track_of_part(part_count);
    for (size_t p = 0, seen = 0; p < part_count; ++p) {
        if (timed[p] < 2) continue;
        track_of_part[p] = seen++ == 0 ? lane : next++;
    }
    for (size_t u = 0; u < units.size(); ++u)
        for (const uint32_t k : units[u].members) {
            const bool placed = !units[u].placed.empty();
            if (const auto own = track_of_part[part_of[u]]; own && placed)
                track_of[k] = *own;
            else if (placed || !clips[k].recorded_s)
                track_of[k] = lane;
            else
                track_of[k] = track_between(units, part_of, track_of_part, u).value_or(next++);
        }
}

}  // namespace

std::optional<std::vector<uint32_t>> lanes_taken_apart(std::span<const ClipInput> clips,
                                                       std::span<const uint32_t> lanes,
                                                       const graph::Placement& placement,
                                                       std::span<const float> durations_s) {
    uint32_t lane_count = 0;
    for (const uint32_t l : lanes) lane_count = std::max(lane_count, l + 1);
    std::vector<uint32_t> track_of(lanes.begin(), lanes.end());
    uint32_t next = lane_count;
    for (uint32_t t = 0; t < lane_count; ++t) {
        std::vector<uint32_t> members;
        for (uint32_t k = 0; k < clips.size(); ++k)
            if (lanes[k] == t) members.push_back(k);
        if (members.size() < 2) continue;
        // Numbered card folders joined into one track are taken apart whole; a lane of one
        // folder, clip by clip.
        const uint32_t first_folder = clips[members.front()].folder.value_or(0);
        const bool by_folder = std::any_of(members.begin(), members.end(),
                                           [&](uint32_t k) { return clips[k].folder.value_or(0) != first_folder; });
        const auto frames = group_frames(other_lanes_clocks(clips, lanes, placement, t), placement.group_count);
        const auto units = lane_units(clips, members, placement, durations_s, by_folder, frames);
        size_t part_count = 0;
        const auto part_of = parts_by_sound(units, by_folder, part_count);
        if (part_count < 2) continue;
        if (by_folder)
            tracks_by_folder(units, part_of, part_count, t, next, track_of);
        else
            tracks_by_clip(units, clips, part_of, part_count, t, next, track_of);
    }
    bool changed = false;
    for (size_t k = 0; k < clips.size(); ++k) changed = changed || track_of[k] != clips[k].track;
    if (!changed) return std::nullopt;
    return track_of;
}

}  // namespace synccore::run
