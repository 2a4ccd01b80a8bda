// Layout by recording time: rearranges a placement on the main recorder clock. Positions,
// extents and cuts stay 64-bit through the whole layout and the gap shrinking and are
// narrowed to 32 bits once at the end, so multi-day timelines keep sub-millisecond steps.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "clock_durations.hpp"
#include "synccore/clock.hpp"
#include "synccore/numeric.hpp"

namespace synccore::clock {
namespace {

// Clips more than this far outside the span of the clock-tied groups are not placed, seconds.
constexpr double max_outside_span_s = 43200.0;
// Predicted clips this close to the open block's end join it, seconds.
constexpr double max_chain_gap_s = 900.0;
// Overlap at either end that does not count as a collision in the layout, seconds.
constexpr double layout_overlap_slack_s = 1.0;
// Space added after a push and between blocks without a clock, seconds.
constexpr double block_gap_s = 2.0;
constexpr int max_pushes = 8;
// Empty stretches longer than this shrink to shrunk_gap_s, seconds.
constexpr double max_empty_s = 10.0;
constexpr double shrunk_gap_s = 5.0;
// Tolerance when finding the cut that applies to an offset, seconds.
constexpr double cut_epsilon_s = 0.000001;

struct Block {
    std::optional<double> clock_offset_s;  // timeline offset minus main time of its clips
    std::vector<uint32_t> members;         // ascending for a group, placement order for clock clips
    bool by_clock = false;                 // clips placed here by recording time
};

// Where one source (a track, or a folder of it) already lies on the timeline, seconds.
struct SourceInterval {
    uint32_t track;
    std::optional<uint32_t> folder;
    double start_s;
    double end_s;
};

bool same_source(const SourceInterval& iv, const ClipInput& clip) {
    return iv.track == clip.track && iv.folder == clip.folder;
}

// What every step of the layout reads: the clips, their lengths, the clock model and the
// placement being rearranged.
struct Layout {
    std::span<const ClipInput> clips;
    const graph::Placement& placement;
    std::span<const float> durations_s;
    const ClockModel& model;
    const std::vector<bool>& excluded;
    uint32_t main_root = 0;

    const std::optional<Anchor>& anchor_of(uint32_t track) const {
        static const std::optional<Anchor> none;
        return track < model.anchors.size() ? model.anchors[track] : none;
    }
    std::optional<float> offset_of(uint32_t c) const {
        return c < placement.offsets.size() ? placement.offsets[c] : std::nullopt;
    }
    double duration(uint32_t c) const { return duration_of(durations_s, c); }
    // The track's clock offset on the main clock; none off the main clock.
    std::optional<double> main_offset(uint32_t track) const {
        const auto& a = anchor_of(track);
        if (!a || a->root != main_root) return std::nullopt;
        return a->clock_offset_s;
    }
};

// Main clock: the anchor root shared by the most groups, lowest track on a tie; none when no
// group is tied to an anchored track.
std::optional<uint32_t> main_clock_root(const Layout& l) {
    std::map<uint32_t, std::set<uint32_t>> roots_of_group;
    for (const auto& [key, med] : l.model.medians) {
        if (key.second >= l.placement.group_count) continue;
        if (const auto& a = l.anchor_of(key.first)) roots_of_group[key.second].insert(a->root);
    }
    std::map<uint32_t, uint32_t> groups_per_root;
    for (const auto& [grp, roots] : roots_of_group) {
        for (uint32_t r : roots) ++groups_per_root[r];
    }
    if (groups_per_root.empty()) return std::nullopt;
    uint32_t main_root = groups_per_root.begin()->first;
    for (const auto& [root, count] : groups_per_root) {
        if (count > groups_per_root[main_root]) main_root = root;
    }
    return main_root;
}

// Blocks from the groups, each with its clips' median offset from the main clock when it has one.
std::vector<Block> group_blocks(const Layout& l) {
    std::vector<Block> blocks(l.placement.group_count);
    for (uint32_t c = 0; c < l.clips.size() && c < l.placement.groups.size(); ++c) {
        const auto& grp = l.placement.groups[c];
        if (grp && l.offset_of(c) && *grp < blocks.size()) blocks[*grp].members.push_back(c);
    }
    std::vector<std::vector<double>> per_group(blocks.size());
    for (const auto& [key, med] : l.model.medians) {
        if (key.second >= blocks.size()) continue;
        if (const auto co = l.main_offset(key.first)) per_group[key.second].push_back(med - *co);
    }
    for (std::size_t g = 0; g < blocks.size(); ++g) {
        if (!per_group[g].empty()) blocks[g].clock_offset_s = median(std::move(per_group[g]));
    }
    return blocks;
}

// Where the clock-tied blocks lie on the main clock: every member's main time, their span and
// the stretches each track and folder takes.
struct MainClockSpan {
    std::vector<double> main_time;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    std::vector<SourceInterval> occupied;
};

MainClockSpan main_clock_span(const Layout& l, const std::vector<Block>& blocks) {
    MainClockSpan span;
    span.main_time.assign(l.clips.size(), 0.0);
    for (const Block& b : blocks) {
        if (!b.clock_offset_s) continue;
        for (uint32_t c : b.members) {
            const double start = static_cast<double>(*l.offset_of(c)) - *b.clock_offset_s;
            const double end = start + l.duration(c);
            span.main_time[c] = start;
            span.lo = std::fmin(span.lo, start);
            span.hi = std::fmax(span.hi, end);
            span.occupied.push_back({l.clips[c].track, l.clips[c].folder, start, end});
        }
    }
    return span;
}

// Candidates: unplaced clips of proven main-clock tracks, by their recording time, as (main
// time, clip); each takes its stretch in span.occupied.
std::vector<std::pair<double, uint32_t>> clock_candidates(const Layout& l, MainClockSpan& span) {
    std::vector<std::pair<double, uint32_t>> candidates;
    for (uint32_t c = 0; c < l.clips.size(); ++c) {
        const ClipInput& clip = l.clips[c];
        if (l.offset_of(c) || (c < l.excluded.size() && l.excluded[c]) || !clip.recorded_s) continue;
        if (clip.track >= l.model.proven.size() || !l.model.proven[clip.track]) continue;
        const auto co = l.main_offset(clip.track);
        if (!co) continue;
        const double start = *clip.recorded_s + *co;
        const double end = start + l.duration(c);
        if (end < span.lo - max_outside_span_s || start > span.hi + max_outside_span_s) continue;
        const double margin = std::fmin(l.model.jitter[clip.track], 1.0);
        const bool collides = std::any_of(span.occupied.begin(), span.occupied.end(), [&](const SourceInterval& iv) {
            return same_source(iv, clip) && end > iv.start_s + margin && start < iv.end_s - margin;
        });
        if (collides) continue;
        span.occupied.push_back({clip.track, clip.folder, start, end});
        candidates.emplace_back(start, c);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& x, const auto& y) { return num::total_less(x.first, y.first); });
    return candidates;
}

// Chain the candidates into blocks of clips no more than 900 s apart, appended to `blocks`; the
// clips placed, in order.
std::vector<uint32_t> chain_candidates(const Layout& l, const std::vector<std::pair<double, uint32_t>>& candidates,
                                       std::vector<Block>& blocks, std::vector<double>& main_time) {
    std::vector<uint32_t> placed;
    std::optional<Block> open;
    double open_end = 0.0;
    for (const auto& [start, c] : candidates) {
        const double end = start + l.duration(c);
        if (!open || !(start - open_end <= max_chain_gap_s)) {
            if (open) blocks.push_back(std::move(*open));
            open = Block{0.0, {}, true};
            open_end = end;
        }
        open->members.push_back(c);
        open_end = std::fmax(open_end, end);
        main_time[c] = start;
        placed.push_back(c);
    }
    if (open) blocks.push_back(std::move(*open));
    return placed;
}

// Clock-tied blocks first, by their earliest main time; the others keep group order.
std::vector<std::size_t> block_order(const std::vector<Block>& blocks, const std::vector<double>& main_time) {
    auto earliest = [&](const Block& b) {
        double t = std::numeric_limits<double>::infinity();
        for (uint32_t c : b.members) t = std::fmin(t, main_time[c]);
        return t;
    };
    std::vector<std::size_t> order(blocks.size());
    std::vector<double> block_start(blocks.size());
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        order[k] = k;
        block_start[k] = earliest(blocks[k]);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const bool cx = blocks[x].clock_offset_s.has_value();
        const bool cy = blocks[y].clock_offset_s.has_value();
        if (cx != cy) return cx;
        return cx && num::total_less(block_start[x], block_start[y]);
    });
    return order;
}

// Each clip's position and new group once the blocks are laid out.
struct LaidOut {
    std::vector<std::optional<double>> position;
    std::vector<std::optional<uint32_t>> new_group;
};

// How far a clock-tied block laid from main time m0 on must move past the clips of its own track
// and folder already laid: pushed at most max_pushes times, block_gap_s beyond each collision.
double clock_block_shift(const Layout& l, const Block& b, const std::vector<double>& main_time, double m0,
                         const std::vector<SourceInterval>& laid) {
    double shift = -m0;
    for (int push_no = 0; push_no < max_pushes; ++push_no) {
        double push = 0.0;
        for (uint32_t c : b.members) {
            const double start = shift + main_time[c];
            const double end = start + l.duration(c);
            for (const SourceInterval& iv : laid) {
                if (!same_source(iv, l.clips[c])) continue;
                if (start < iv.end_s - layout_overlap_slack_s && end > iv.start_s + layout_overlap_slack_s) {
                    push = std::fmax(push, iv.end_s - start);
                }
            }
        }
        if (!(push > 0.0)) break;
        shift += push + block_gap_s;
    }
    return shift;
}

// Lay the blocks out in `order`, pushing a clock-tied block past clips of its own track and
// folder; blocks without a clock follow the cursor.
LaidOut lay_out_blocks(const Layout& l, const std::vector<Block>& blocks, const std::vector<std::size_t>& order,
                       const std::vector<double>& main_time) {
    double m0 = std::numeric_limits<double>::infinity();
    for (const Block& b : blocks) {
        if (!b.clock_offset_s) continue;
        for (uint32_t c : b.members) m0 = std::fmin(m0, main_time[c]);
    }
    LaidOut out{std::vector<std::optional<double>>(l.clips.size()),
                std::vector<std::optional<uint32_t>>(l.clips.size())};
    std::vector<SourceInterval> laid;
    double cursor = 0.0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const Block& b = blocks[order[k]];
        double shift = 0.0;
        if (b.clock_offset_s) {
            shift = clock_block_shift(l, b, main_time, m0, laid);
        } else {
            double smallest = std::numeric_limits<double>::infinity();
            for (uint32_t c : b.members) smallest = std::fmin(smallest, static_cast<double>(*l.offset_of(c)));
            shift = cursor - smallest;
        }
        for (uint32_t c : b.members) {
            const double pos = shift + (b.clock_offset_s ? main_time[c] : static_cast<double>(*l.offset_of(c)));
            const double end = pos + l.duration(c);
            out.position[c] = pos;
            out.new_group[c] = static_cast<uint32_t>(k);
            laid.push_back({l.clips[c].track, l.clips[c].folder, pos, end});
            cursor = std::fmax(cursor, end + block_gap_s);
        }
    }
    return out;
}

struct Cut {
    double at_s;
    double total_s;
};

// Gap shrinking: every empty stretch longer than 10 s becomes 5 s. The cuts (where, and how much
// is removed before a position from there on) and the start of the first material.
std::pair<std::vector<Cut>, double> gap_cuts(const Layout& l, const std::vector<Block>& blocks,
                                             const std::vector<std::optional<double>>& position) {
    std::vector<std::pair<double, double>> extents;
    for (const Block& b : blocks) {
        if (b.members.empty()) continue;
        if (b.by_clock) {
            for (uint32_t c : b.members) extents.emplace_back(*position[c], *position[c] + l.duration(c));
            continue;
        }
        double s = std::numeric_limits<double>::infinity();
        double e = -std::numeric_limits<double>::infinity();
        for (uint32_t c : b.members) {
            s = std::fmin(s, *position[c]);
            e = std::fmax(e, *position[c] + l.duration(c));
        }
        extents.emplace_back(s, e);
    }
    std::sort(extents.begin(), extents.end(), [](const auto& x, const auto& y) {
        if (num::total_less(x.first, y.first)) return true;
        if (num::total_less(y.first, x.first)) return false;
        return num::total_less(x.second, y.second);
    });
    std::vector<Cut> cuts;
    double total = 0.0;
    double largest_end = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < extents.size(); ++i) {
        const auto [s, e] = extents[i];
        if (i > 0 && s - largest_end > max_empty_s) {
            total += s - largest_end - shrunk_gap_s;
            cuts.push_back({s, total});
        }
        largest_end = std::fmax(largest_end, e);
    }
    const double first = extents.empty() ? 0.0 : extents.front().first;
    return {std::move(cuts), first};
}

// The laid-out positions, less the cuts before them and the first material's start, as the
// placement; clips not laid out lose their place.
void store_layout(graph::Placement& placement, std::size_t n, const LaidOut& laid, const std::vector<Cut>& cuts,
                  double first) {
    if (placement.offsets.size() < n) placement.offsets.resize(n);
    if (placement.groups.size() < n) placement.groups.resize(n);
    for (uint32_t c = 0; c < n; ++c) {
        placement.offsets[c].reset();
        placement.groups[c].reset();
        if (!laid.position[c]) continue;
        double removed = 0.0;
        for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
            if (it->at_s - cut_epsilon_s <= *laid.position[c]) {
                removed = it->total_s;
                break;
            }
        }
        placement.offsets[c] = static_cast<float>(*laid.position[c] - removed - first);
        placement.groups[c] = laid.new_group[c];
    }
}

}  // namespace

std::vector<uint32_t> lay_out_by_clock(std::span<const ClipInput> clips, graph::Placement& placement,
                                       std::span<const float> durations_s, const ClockModel& model,
                                       const std::vector<bool>& excluded) {
    Layout layout{clips, placement, durations_s, model, excluded};
    const auto root = main_clock_root(layout);
    if (!root) return {};
    layout.main_root = *root;

    std::vector<Block> blocks = group_blocks(layout);
    MainClockSpan span = main_clock_span(layout, blocks);
    const auto candidates = clock_candidates(layout, span);
    std::vector<uint32_t> placed = chain_candidates(layout, candidates, blocks, span.main_time);
    const auto order = block_order(blocks, span.main_time);
    const LaidOut laid = lay_out_blocks(layout, blocks, order, span.main_time);
    const auto [cuts, first] = gap_cuts(layout, blocks, laid.position);

    store_layout(placement, clips.size(), laid, cuts, first);
    placement.group_count = static_cast<uint32_t>(blocks.size());
    return placed;
}

}  // namespace synccore::clock
