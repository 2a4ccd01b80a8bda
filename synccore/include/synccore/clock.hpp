// Clock model and layout by recording time. The model learns, per track (one recorder), how
// far the placement's timeline positions lie from the clips' recording times (residuals), how
// steady that is (jitter), whether the clock can be trusted (proven) and how trusted clocks
// relate (anchors). It predicts clip offsets, makes clock edges for clips left unplaced, and
// lay_out_by_clock rearranges the whole placement in recording-time order. Recording times
// and all clock arithmetic are seconds as 64-bit floats; timeline offsets stay 32-bit floats
// as in graph::Placement. Nothing here reports errors: an absent result means "cannot tell".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "synccore/graph.hpp"
#include "synccore/model.hpp"

namespace synccore::clock {

// Clock tolerance of a track whose jitter was not measured, seconds.
inline constexpr double unmeasured_jitter_s = 15.0;
// Largest jitter (before clamping) of a proven clock, seconds.
inline constexpr double proven_jitter_limit_s = 15.0;
// Clamping range of a measured jitter, seconds.
inline constexpr double min_jitter_s = 2.0;
inline constexpr double max_jitter_s = 600.0;
// A clock edge is made only for a prediction at most this far from a group, seconds.
inline constexpr double max_group_gap_s = 900.0;

// Median in IEEE total order; mean of the two middle values for an even count; 0 when empty.
double median(std::vector<double> values);

// A proven track's link to the reference clock of its cluster.
struct Anchor {
    uint32_t root = 0;          // track whose clock is the cluster's reference
    double clock_offset_s = 0;  // this track's clock offset relative to root (0 for root itself)
};

// Expected offset of one clip relative to another, by their clocks.
struct ExpectedOffset {
    double offset_s = 0;     // expected start of clip j minus start of clip i
    double tolerance_s = 0;  // sum of the two tracks' jitter
};

// (track, group) key of the medians.
using TrackGroup = std::pair<uint32_t, uint32_t>;

// Per-track clock model of one placement; T = 1 + largest track number (0 without clips).
struct ClockModel {
    std::vector<double> jitter;                  // per track: clock tolerance, seconds (15.0 unless measured)
    std::vector<bool> proven;                    // per track: the clock is steady enough to trust
    std::vector<std::optional<Anchor>> anchors;  // per track: cluster root and clock offset (proven, linked tracks)
    std::map<TrackGroup, double> medians;        // median residual (offset - recorded_s) per (track, group), seconds

    // Builds the model from the clips' recording times and tracks and the placement's offsets/groups.
    static ClockModel build(std::span<const ClipInput> clips, const graph::Placement& placement);

    // Expected start of clip j minus start of clip i with its tolerance; absent unless both have
    // a recording time and their tracks are anchored to the same root.
    std::optional<ExpectedOffset> expected_offset(std::span<const ClipInput> clips, uint32_t i, uint32_t j) const;

    // Residual (seconds) a clip of this track would have in this group; absent when unknown.
    std::optional<double> offset_in_group(uint32_t track, uint32_t group) const;

    // Clock edges (a = a group's lowest clip, b = the unplaced clip) for unplaced, non-excluded
    // clips of proven tracks that have a recording time and a group within 900 s. A missing
    // duration counts as 0 s, a missing excluded flag as false.
    std::vector<graph::Edge> placement_edges(std::span<const ClipInput> clips, const graph::Placement& placement,
                                             std::span<const float> durations_s,
                                             const std::vector<bool>& excluded) const;
};

// Rearranges the placement in place by recording time on the main clock: groups become blocks
// in clock order, unplaced clips of proven main-clock tracks are added, clips of one track and
// folder are kept from colliding, groups without a clock follow, and empty stretches longer
// than 10 s shrink to 5 s. Returns the clips placed by recording time, in placement order.
// Without a group tied to an anchored track it returns nothing and leaves the placement as is.
std::vector<uint32_t> lay_out_by_clock(std::span<const ClipInput> clips, graph::Placement& placement,
                                       std::span<const float> durations_s, const ClockModel& model,
                                       const std::vector<bool>& excluded);

}  // namespace synccore::clock
