// Which clips of a synchronised run get drift-corrected audio. The engine measures every
// track's drift against the track with the most matches, which may itself be a drifting camera;
// correcting towards it would leave tracks whose drift it could not measure on another clock.
// So the clocks of the tracks are measured here against each other (over the longest overlap of
// each pair of tracks), and every clip is corrected towards the clock that most of the matched
// duration agrees with. A corrected clip's offset is where its corrected audio lines up from its
// first sample. Drift is parts per million (positive: the clip's frames advance faster than the
// target clock), times seconds.
#pragma once

#include <synccore/model.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace quillet::jobs {

// One clip to resample by 1 + ppm x 1e-6.
struct DriftCorrection {
    size_t clip = 0;   // index in the run's clips
    float ppm = 0;     // the clip's drift against the target clock
    float offset_s = 0;  // start of the corrected audio on the timeline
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

// The corrections, in clip order. Tracks whose clock cannot be measured against any other track
// (no synced overlap of 60 s with a usable fit) are left alone.
std::vector<DriftCorrection> plan_drift_correction(std::span<const synccore::ClipInput> inputs,
                                                   std::span<const DriftClip> clips,
                                                   const synccore::SyncResult& result);

}  // namespace quillet::jobs
