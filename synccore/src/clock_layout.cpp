// Layout by recording time: rearranges a placement on the main recorder clock. Positions,
// extents and cuts stay 64-bit through the whole layout and the gap shrinking and are
// narrowed to 32 bits once at the end, so multi-day timelines keep sub-millisecond steps.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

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

struct Interval {
    uint32_t track;
    std::optional<uint32_t> folder;
    double start_s;
    double end_s;
};

bool same_source(const Interval& iv, const ClipInput& clip) {
    return iv.track == clip.track && iv.folder == clip.folder;
}

double duration_of(std::span<const float> durations_s, uint32_t clip) {
    return clip < durations_s.size() ? static_cast<double>(durations_s[clip]) : 0.0;
}

}  // namespace

std::vector<uint32_t> lay_out_by_clock(std::span<const ClipInput> clips, graph::Placement& placement,
                                       std::span<const float> durations_s, const ClockModel& model,
                                       const std::vector<bool>& excluded) {
    const std::size_t n = clips.size();
    auto anchor_of = [&](uint32_t track) -> const std::optional<Anchor>& {
        static const std::optional<Anchor> none;
        return track < model.anchors.size() ? model.anchors[track] : none;
    };
    auto offset_of = [&](uint32_t c) -> std::optional<float> {
        return c < placement.offsets.size() ? placement.offsets[c] : std::nullopt;
    };

    // Main clock: the anchor root shared by the most groups, lowest track on a tie.
    std::map<uint32_t, std::set<uint32_t>> roots_of_group;
    for (const auto& [key, med] : model.medians) {
        if (key.second >= placement.group_count) continue;
        if (const auto& a = anchor_of(key.first)) roots_of_group[key.second].insert(a->root);
    }
    std::map<uint32_t, uint32_t> groups_per_root;
    for (const auto& [grp, roots] : roots_of_group) {
        for (uint32_t r : roots) ++groups_per_root[r];
    }
    if (groups_per_root.empty()) return {};
    uint32_t main_root = groups_per_root.begin()->first;
    for (const auto& [root, count] : groups_per_root) {
        if (count > groups_per_root[main_root]) main_root = root;
    }
    auto main_offset = [&](uint32_t track) -> std::optional<double> {
        const auto& a = anchor_of(track);
        if (!a || a->root != main_root) return std::nullopt;
        return a->clock_offset_s;
    };

    // Blocks from the groups.
    std::vector<Block> blocks(placement.group_count);
    for (uint32_t c = 0; c < n && c < placement.groups.size(); ++c) {
        const auto& grp = placement.groups[c];
        if (grp && offset_of(c) && *grp < blocks.size()) blocks[*grp].members.push_back(c);
    }
    {
        std::vector<std::vector<double>> per_group(blocks.size());
        for (const auto& [key, med] : model.medians) {
            if (key.second >= blocks.size()) continue;
            if (const auto co = main_offset(key.first)) per_group[key.second].push_back(med - *co);
        }
        for (std::size_t g = 0; g < blocks.size(); ++g) {
            if (!per_group[g].empty()) blocks[g].clock_offset_s = median(std::move(per_group[g]));
        }
    }

    // Main time of every clip that will be laid on the main clock.
    std::vector<double> main_time(n, 0.0);
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    std::vector<Interval> occupied;
    for (const Block& b : blocks) {
        if (!b.clock_offset_s) continue;
        for (uint32_t c : b.members) {
            const double start = static_cast<double>(*offset_of(c)) - *b.clock_offset_s;
            const double end = start + duration_of(durations_s, c);
            main_time[c] = start;
            lo = std::fmin(lo, start);
            hi = std::fmax(hi, end);
            occupied.push_back({clips[c].track, clips[c].folder, start, end});
        }
    }

    // Candidates: unplaced clips of proven main-clock tracks, by their recording time.
    std::vector<std::pair<double, uint32_t>> candidates;
    for (uint32_t c = 0; c < n; ++c) {
        const ClipInput& clip = clips[c];
        if (offset_of(c) || (c < excluded.size() && excluded[c]) || !clip.recorded_s) continue;
        if (clip.track >= model.proven.size() || !model.proven[clip.track]) continue;
        const auto co = main_offset(clip.track);
        if (!co) continue;
        const double start = *clip.recorded_s + *co;
        const double end = start + duration_of(durations_s, c);
        if (end < lo - max_outside_span_s || start > hi + max_outside_span_s) continue;
        const double margin = std::fmin(model.jitter[clip.track], 1.0);
        const bool collides = std::any_of(occupied.begin(), occupied.end(), [&](const Interval& iv) {
            return same_source(iv, clip) && end > iv.start_s + margin && start < iv.end_s - margin;
        });
        if (collides) continue;
        occupied.push_back({clip.track, clip.folder, start, end});
        candidates.emplace_back(start, c);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& x, const auto& y) { return num::total_less(x.first, y.first); });

    // Chain the candidates into blocks of clips no more than 900 s apart.
    std::vector<uint32_t> placed;
    std::optional<Block> open;
    double open_end = 0.0;
    for (const auto& [start, c] : candidates) {
        const double end = start + duration_of(durations_s, c);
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

    double m0 = std::numeric_limits<double>::infinity();
    for (const Block& b : blocks) {
        if (!b.clock_offset_s) continue;
        for (uint32_t c : b.members) m0 = std::fmin(m0, main_time[c]);
    }

    // Clock-tied blocks first, by their earliest main time; the others keep group order.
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

    // Lay the blocks out, pushing a clock-tied block past clips of its own track and folder.
    std::vector<std::optional<double>> position(n);
    std::vector<std::optional<uint32_t>> new_group(n);
    std::vector<Interval> laid;
    double cursor = 0.0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const Block& b = blocks[order[k]];
        double shift = 0.0;
        if (b.clock_offset_s) {
            shift = -m0;
            for (int push_no = 0; push_no < max_pushes; ++push_no) {
                double push = 0.0;
                for (uint32_t c : b.members) {
                    const double start = shift + main_time[c];
                    const double end = start + duration_of(durations_s, c);
                    for (const Interval& iv : laid) {
                        if (!same_source(iv, clips[c])) continue;
                        if (start < iv.end_s - layout_overlap_slack_s && end > iv.start_s + layout_overlap_slack_s) {
                            push = std::fmax(push, iv.end_s - start);
                        }
                    }
                }
                if (!(push > 0.0)) break;
                shift += push + block_gap_s;
            }
        } else {
            double smallest = std::numeric_limits<double>::infinity();
            for (uint32_t c : b.members) smallest = std::fmin(smallest, static_cast<double>(*offset_of(c)));
            shift = cursor - smallest;
        }
        for (uint32_t c : b.members) {
            const double pos = shift + (b.clock_offset_s ? main_time[c] : static_cast<double>(*offset_of(c)));
            const double end = pos + duration_of(durations_s, c);
            position[c] = pos;
            new_group[c] = static_cast<uint32_t>(k);
            laid.push_back({clips[c].track, clips[c].folder, pos, end});
            cursor = std::fmax(cursor, end + block_gap_s);
        }
    }

    // Gap shrinking: every empty stretch longer than 10 s becomes 5 s.
    std::vector<std::pair<double, double>> extents;
    for (const Block& b : blocks) {
        if (b.members.empty()) continue;
        if (b.by_clock) {
            for (uint32_t c : b.members) extents.emplace_back(*position[c], *position[c] + duration_of(durations_s, c));
            continue;
        }
        double s = std::numeric_limits<double>::infinity();
        double e = -std::numeric_limits<double>::infinity();
        for (uint32_t c : b.members) {
            s = std::fmin(s, *position[c]);
            e = std::fmax(e, *position[c] + duration_of(durations_s, c));
        }
        extents.emplace_back(s, e);
    }
    std::sort(extents.begin(), extents.end(), [](const auto& x, const auto& y) {
        if (num::total_less(x.first, y.first)) return true;
        if (num::total_less(y.first, x.first)) return false;
        return num::total_less(x.second, y.second);
    });
    struct Cut {
        double at_s;
        double total_s;
    };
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

    if (placement.offsets.size() < n) placement.offsets.resize(n);
    if (placement.groups.size() < n) placement.groups.resize(n);
    for (uint32_t c = 0; c < n; ++c) {
        placement.offsets[c].reset();
        placement.groups[c].reset();
        if (!position[c]) continue;
        double removed = 0.0;
        for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
            if (it->at_s - cut_epsilon_s <= *position[c]) {
                removed = it->total_s;
                break;
            }
        }
        placement.offsets[c] = static_cast<float>(*position[c] - removed - first);
        placement.groups[c] = new_group[c];
    }
    placement.group_count = static_cast<uint32_t>(blocks.size());
    return placed;
}

}  // namespace synccore::clock
