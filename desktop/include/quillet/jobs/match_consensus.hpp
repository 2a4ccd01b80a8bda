// A clip's place is what most of its own matches say, not the one path through the match graph
// that placed it: a partner that is not one unbroken take (placed by one piece, its other pieces
// elsewhere) or a false match (another time's sound) must not carry a clip off its sound. Every
// match that passed the acceptance tests puts the clip where its partner's sound says, at the
// middle of their overlap, with the partner's rate and, for a broken take, the jumps between the
// piece that placed it and the piece the clip faces. Where most of them agree among themselves
// (within a frame) on another place, the clip goes there; the matches that contradict the places
// are cut. Times are seconds on the timeline; a clip's own seconds are those of its file.
#pragma once

#include "quillet/database/db.hpp"
#include "quillet/jobs/drift_plan.hpp"
#include "quillet/jobs/take_check.hpp"

#include <synccore/model.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace quillet::jobs {

// Partners agree on a place within this (a frame).
inline constexpr double consensus_agree_s = 0.04;

// What a pass may change.
struct ConsensusRules {
    // A synced clip moves only where its partners put it at least this far from where it is; a
    // clip the placement left without its sound (by_clock, or unplaced with matches) always.
    double min_move_s = 0;
    // Per run clip: placed by its own sound (the reference, an alignment); never moved. Empty: none.
    std::vector<bool> fixed;
    // Per run clip: still where the engine's matches placed it (neither the drift plan nor its walk
    // moved it), so that a broken take among its partners may have carried it a little off: it
    // moves by min_move_s; any other clip only where most of its partners put it a frame or more
    // away. Empty: every clip by min_move_s.
    std::vector<bool> fine;
    // Per run clip: timeline seconds per second of its file (a corrected clip plays at its
    // device's rate); empty: 1 for every clip.
    std::vector<double> per_s;
    // Cut only the matches of moved clips that disagree with their new places (true), or give
    // every match between placed clips the verdict of the final places (false).
    bool cut_moved_only = true;
};

struct ConsensusOutcome {
    std::vector<size_t> moved;  // clips placed anew, clip order
    // Per run clip: synced, with two matched partners or more of which no majority agrees with
    // where it lies.
    std::vector<bool> split;
};

// Places every clip the rules allow where most of its matches put it, in `result` (offsets,
// groups, statuses, confidences), and sets the verdict of the matches in result.pairs. `broken`:
// the run's broken takes, placed where their offsets say (their longest piece).
ConsensusOutcome place_by_consensus(std::span<const synccore::ClipInput> inputs, synccore::SyncResult& result,
                                    std::span<const BrokenTake> broken, const ConsensusRules& rules);

// Before the drift plan, on the engine's placement: each broken take placed by its longest piece,
// then clips carried seconds off their sound (through a pause, a false match), and clips the
// placement left without their sound though their matches agree, placed where most of their
// matches put them. Smaller moves wait for the drifts to be known.
ConsensusOutcome agree_on_engine_places(std::span<const synccore::ClipInput> inputs, synccore::SyncResult& result,
                                        std::span<const BrokenTake> broken);

// Once every drifting clip and broken take is placed (`plan`, with the corrected files in `drifts`,
// one per correction): every clip placed by matches alone goes where most of its matches put it (a
// clip the plan placed through its partners' sound only a frame or more away: its place is finer
// than their matches), and every match between placed clips holds where it agrees with their
// places.
// `engine`: every clip's offset before the plan placed the drifting clips.
ConsensusOutcome agree_on_final_places(std::span<const synccore::ClipInput> inputs, synccore::SyncResult& result,
                                       std::span<const BrokenTake> broken, const DriftPlan& plan,
                                       std::span<const db::ClipDrift> drifts,
                                       std::span<const std::optional<float>> engine);

// Each broken take placed by its longest piece on the timeline of the partner it was checked
// against (the piece's fit, before any alignment of its sound), in `result`.
void place_broken_takes(std::span<const BrokenTake> broken, synccore::SyncResult& result);

}  // namespace quillet::jobs
