// Which clips of a synchronised run get drift-corrected audio. The clocks of the tracks are
// measured here against each other, per group (a separate shoot) and over the longest overlap of
// each pair of tracks, and every clip is corrected towards the clock that most of the matched
// duration of its group agrees with. Each measurement found on the feature series is refined on
// the 8 kHz audio when the caller can give it. A corrected clip's offset is where its corrected
// audio lines up from its first sample; clips placed through a corrected clip are then placed
// again from its corrected position. Drift is parts per million (positive: the clip's frames
// advance faster than the target clock), times seconds.
#pragma once

#include <synccore/drift.hpp>
#include <synccore/model.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quillet::jobs {

// One clip to resample by 1 + ppm x 1e-6.
struct DriftCorrection {
    size_t clip = 0;     // index in the run's clips
    float ppm = 0;       // the clip's drift against the target clock
    float offset_s = 0;  // start of the corrected audio on the timeline
    // The clips on the target clock the clip was measured against (60 s of overlap or more, the
    // three longest),
    // each with the offset its fit gives while that clip stays where the engine placed it; the
    // first gave ppm and offset_s. Empty when they come from the engine's placement of the clip
    // as a whole.
    std::vector<std::pair<size_t, float>> partners;
};

// What the plan needs of every run clip besides its engine input.
struct DriftClip {
    double duration_s = 0;
    bool has_audio = false;
};

// Drift below this is neither reported by the engine nor corrected here.
inline constexpr float same_clock_ppm = 20.0f;
// A clip is corrected when its drift over its whole duration reaches this many seconds.
inline constexpr double min_drift_over_clip_s = 0.02;

// The 8 kHz mono samples of a run clip, read piece by piece, or null when they cannot be read.
using ClipSamples = std::function<std::shared_ptr<const synccore::drift::Series>(size_t clip)>;
inline constexpr double samples_rate_hz = 8000.0;

struct DriftPlan {
    std::vector<DriftCorrection> corrections;  // in clip order
    // Every measured track whose clock differs from its reference by same_clock_ppm or more,
    // corrected or not, ascending by track (a track in several groups: its first group's).
    std::vector<synccore::TrackDrift> drifts;
    // Per run clip: on its group's reference track, where the engine placed it stays.
    std::vector<bool> anchored;
};

// The plan. Tracks whose clock cannot be measured against any other track of their group (no
// synced overlap of 60 s with a usable fit) are left alone.
DriftPlan plan_drift_correction(std::span<const synccore::ClipInput> inputs, std::span<const DriftClip> clips,
                                const synccore::SyncResult& result, const ClipSamples& samples = {});

// New offsets, in clip order, of the synced clips once the corrections that were written
// (`applied`) are in place. From the longest anchored clip of each set of matched clips, the
// accepted matches are walked strongest first: a clip reached takes the move of the clip it was
// reached from at the middle of their overlap, so a chain through a drifting clip follows its
// corrected position; between a corrected clip and its partners their fits decide (the corrected
// clip waits for a partner while other clips can be reached). Clips that neither move nor were
// corrected are left out; `result` holds the engine's placement.
std::vector<std::pair<size_t, float>> placed_through(std::span<const synccore::ClipInput> inputs,
                                                     const synccore::SyncResult& result,
                                                     const std::vector<bool>& anchored,
                                                     std::span<const DriftCorrection> applied);

}  // namespace quillet::jobs
