// State of one synchronisation run shared by its stages (placement, clock veto, clock-guided
// re-matching, conflict cutting, twin pass), and the stage entry points. Clips are numbers
// into the input; offsets are seconds (32-bit floats), clock arithmetic 64-bit seconds.
// Private to the engine; nothing here reports errors.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "synccore/clock.hpp"
#include "synccore/correlate.hpp"
#include "synccore/graph.hpp"
#include "synccore/model.hpp"
#include "synccore/pairs.hpp"

namespace synccore::run {

// Feature frames per second, as a double for clock arithmetic.
inline constexpr double frames_per_second_d = 62.5;

struct RunState {
    std::span<const ClipInput> clips;
    SyncOptions options;
    std::vector<bool> usable;                           // per clip: takes part in correlation
    std::vector<float> durations_s;                     // per clip: feature frames / 62.5
    std::vector<graph::OrderKey> order_keys;            // (clip, order_key) in clip order
    uint64_t min_overlap_frames = 0;                    // min_overlap_s x 62.5, fraction dropped
    graph::Placement placement;                         // the current placement
    std::vector<bool> excluded;                         // set by the conflict loop, read at the end
    std::map<ClipPair, correlate::Match> pair_matches;  // first measurement of every matched pair
    std::vector<PairResult> pair_results;               // the result's pair list under construction

    // Replaces the current placement by one placed from these edges.
    void place(std::vector<graph::Edge> edges);
    // Appends the pair result of an accepted audio edge and records its index on the edge.
    void record_accepted(graph::Edge& edge);
};

// Number of tracks: 1 + the largest track number, 0 without clips.
uint32_t track_count(std::span<const ClipInput> clips);

// The honoured edges of a placement, in placement order.
std::vector<graph::Edge> honoured_edges(const graph::Placement& placement);

// An audio edge from clip a (series a) to clip b, honoured, not by clock.
graph::Edge audio_edge(uint32_t a, uint32_t b, const correlate::Match& m);

// Acceptance thresholds of one kind of match.
struct MatchTests {
    float min_confidence = 0;
    float min_noise_lags = 0;    // noise lags as a float must reach this
    float min_significance = 0;  // confidence - sqrt(2 ln max(n_lags, 2)) must reach this
    float min_peak_ratio = 0;    // confidence >= this x max(second_peak, 0)
};

// True when m passes every test; a NaN confidence fails, a NaN second peak counts as 0.
bool passes(const correlate::Match& m, const MatchTests& tests);

// Verdict of the acceptance tests of the first correlation, event-phase rule included: clips
// of two different known phases need confidence 12.0.
bool accept_first_match(const correlate::Match& m, const ClipInput& a, const ClipInput& b, const SyncOptions& options);

// Clock veto: drops the honoured edges that contradict the clock model, and the unhonoured
// ones, and places again when anything was dropped. Writes VETO/proven lines under VDEBUG.
void clock_veto(RunState& run);

// Per-track clock tolerance of the re-matching, seconds: 60.0 with fewer than 3 deviations,
// otherwise median x 4.4478 + 1.0 kept within 2.0..600.0 (not the clock model's jitter).
double rematch_jitter(std::vector<double> deviations_s);

// True when a candidate predicted at predicted_j_s lies beyond the reach of clip i (its
// predicted end plus the slack), which ends the scan for i; a candidate exactly there is tried.
bool beyond_reach(double predicted_j_s, double predicted_i_s, float duration_i_s, double slack_s);

// New audio edges found by correlating clip pairs inside the lag windows the clocks predict.
std::vector<graph::Edge> guided_edges(std::span<const ClipInput> clips, const std::vector<bool>& usable,
                                      std::span<const float> durations_s, const SyncOptions& options,
                                      const graph::Placement& placement);

// Runs guided_edges and, when it finds any, records them and places again.
void guided_rematch(RunState& run);

// An ordered pair of clips that cannot both sit where the placement puts them.
using Conflict = std::pair<uint32_t, uint32_t>;

// Overlapping recordings of one source in one group, then (with a model) clips whose
// position disagrees with their proven clock.
std::vector<Conflict> conflicts(std::span<const ClipInput> clips, std::span<const float> durations_s,
                                const graph::Placement& placement, const clock::ClockModel* model);

// Position in placement.edges of the least confident edge on the forest path from x to y
// (on a tie the one nearer y); absent when no path joins them or x == y.
std::optional<std::size_t> weakest_tree_edge(const graph::Placement& placement, uint32_t x, uint32_t y);

// Most iterations of the conflict loop.
inline constexpr int max_conflict_iterations = 60;

// Cuts edges until no conflict is left or 60 iterations have cut; returns the iterations.
int cut_conflicts(RunState& run);

// Shortest clip, seconds, that the twin pass considers.
inline constexpr float twin_min_clip_s = 60.0f;

// Gives long unplaced clips one search for a partner on another track; returns the twin edges
// recorded (already placed).
std::size_t twin_pass(RunState& run);

// One lane, one clock: after the audio matches have placed what they can, the clips of every
// lane (`lanes`: each clip's track as the caller gave it) must agree on one clock (their
// residuals, offset minus recorded time, meet within the clocks' tolerance in each group) and,
// where the lane joins several folders, no two of its clips may overlap on the timeline. A lane
// whose clips the sound puts on several clocks, on the evidence of two clips or more (or of a
// clear majority, never of one false match against its agreeing clips), is taken apart: by folder
// when it joins several (folders that agree stay together), else into the groups of agreeing
// residuals of two clips or more; a timed clip the sound left unplaced gets a track of its own
// to be matched with the parts, and joins the part it agrees with once a later round places it.
// Each round judges every lane whole again from the current placement (the clips' tracks are
// those of the last round). Returns the track of every clip (parts after the first get new
// tracks after the lanes), or nothing when that changes no clip's track.
std::optional<std::vector<uint32_t>> lanes_taken_apart(std::span<const ClipInput> clips,
                                                       std::span<const uint32_t> lanes,
                                                       const graph::Placement& placement,
                                                       std::span<const float> durations_s);

}  // namespace synccore::run
