// Where the synced clips lie once the drifting ones are placed on their devices' clocks: a chain
// of matches through a drifting clip follows where its sound really lies, not the engine's
// placement of it as a whole.
#pragma once

#include "quillet/database/rows.hpp"
#include "quillet/jobs/drift_plan.hpp"
#include "quillet/jobs/sync_report.hpp"

#include <synccore/model.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quillet::jobs {

// New offsets, in clip order, of the synced clips once every drifting clip is placed on its
// device's clock (`placed`: the plan's corrections): the offset of a drifting clip is where its
// first sample lies. From the longest anchored clip of each set of matched clips, the accepted
// matches are walked strongest first: a clip reached takes the move of the clip it was reached
// from at the middle of their overlap, at that clip's rate, so a chain through a drifting clip
// follows where its sound really lies; between a drifting clip and its partners their fits decide
// (the drifting clip waits for a partner while other clips can be reached). A clip that is not one
// unbroken take (`broken`, per run clip; empty: none) reaches only the clips its longest piece was
// aligned with, where their sound met that piece's. Clips that
// neither move nor drift are left out; `result` holds the engine's placement.
std::vector<std::pair<size_t, float>> placed_through(std::span<const synccore::ClipInput> inputs,
                                                     const synccore::SyncResult& result,
                                                     const std::vector<bool>& anchored,
                                                     std::span<const DriftCorrection> placed,
                                                     const std::vector<bool>& broken = {});

// Where a drifting clip whose own sound is shown (not resampled) lines up best over its whole
// length, its middle: first_sample_s moved by the drift over half of its duration_s.
double middle_placement(double first_sample_s, double duration_s, double ppm);

// Every drifting clip lies on its device's clock, and clips matched through one follow where its
// sound really lies: the plan's corrections and kept pieces (clips that are not one unbroken take,
// marked in `broken`) take their places in `result`, and the clips placed through them move with
// them. A corrected clip is placed by its first sample (its corrected sound runs on the common
// clock); one that shows its own sound (no file in `drifts`, per correction), by its middle.
void place_drifting_clips(synccore::SyncResult& result, const DriftPlan& plan,
                          const std::vector<synccore::ClipInput>& inputs, const std::vector<db::ClipDrift>& drifts,
                          const std::vector<ClipRow>& clips, const std::vector<bool>& broken);

// How each clip the plan placed got its place, for the report, with its figures in the log:
// `engine` holds the engine's offsets from before the placement, `result` the placement.
std::vector<DriftPlacementNote> placement_notes(const DriftPlan& plan, const std::vector<std::optional<float>>& engine,
                                                const synccore::SyncResult& result,
                                                const std::vector<synccore::ClipInput>& inputs);

}  // namespace quillet::jobs
