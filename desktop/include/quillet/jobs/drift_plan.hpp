// Which clips of a synchronised run drift, and where their sound lies. The clocks of the devices
// (tracks, per group: a separate shoot) are measured against each other over the longest overlap
// of each pair of devices, on the 8 kHz audio when the caller can give it, and every device's
// clock is the least-squares fit of all those measurements, so no single path through the
// devices decides it; the target of each group is the clock of its reference, the device that
// recorded most among those on the clock that most of its matched duration agrees with. Every
// clip of a device off the target clock is then placed on its device's clock:
// where its first sample lies when its sound plays at the device's rate, fitted against the
// clips on the target clock that it overlaps (drift_placement.hpp then moves the clips placed
// through a drifting clip).
// Ties are broken by each clip's key (its file), never by the order of folders, tracks or clips.
// Drift is parts per million (positive: the clip's frames advance faster than the target clock),
// times seconds.
#pragma once

#include "quillet/jobs/job.hpp"

#include <synccore/drift.hpp>
#include <synccore/model.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quillet::jobs {

// What placed a drifting clip: its sound aligned with the partners that agree; without one, the
// drift fit against its first partner (the fit's own line, to a fraction of a frame); without a
// fit, the engine's match of the clip as a whole, which the drift spreads.
enum class DriftPlacedBy { alignment, drift_fit, engine };

// A clip of a drifting device, placed on its device's clock.
struct DriftCorrection {
    size_t clip = 0;        // index in the run's clips
    float ppm = 0;          // its device's drift against the target clock
    float offset_s = 0;     // where its first sample lies on the timeline, its sound at that rate
    bool resample = false;  // its drift over its whole length reaches min_drift_over_clip_s
    // The clips on the target clock it was aligned with (up to 16, longest overlap first), each
    // with the offset its fit gives while that clip stays where the engine placed it: first the
    // `followed` ones of the three longest overlaps that agree and place the clip (the first gave
    // offset_s), then the others, whose fits place only themselves (a partner the engine placed a
    // little off, one matched to the clip over a short stretch of common sound).
    std::vector<std::pair<size_t, float>> partners;
    DriftPlacedBy placed_by = DriftPlacedBy::engine;
    size_t followed = 0;
};

// The piece that places a clip that is not one unbroken take (take_check.hpp): its longest, in
// its own seconds, and where the clip's first sample would face `partner` (the partner's seconds
// from its start) if the whole clip lined up as the piece does.
struct KeptPiece {
    double from_s = 0, to_s = 0;
    size_t partner = 0;
    double intercept_s = 0;
    double steps_s = 0;  // the sizes of its sound's jumps, added up
};

// What the plan needs of every run clip besides its engine input.
struct DriftClip {
    // The piece is given only for a clip that is not one unbroken take.
    DriftClip(double duration, bool audio, std::string file_key, std::optional<KeptPiece> piece = std::nullopt)
        : duration_s(duration), has_audio(audio), key(std::move(file_key)), kept(piece) {}

    double duration_s = 0;
    bool has_audio = false;
    std::string key;  // the same for the same file in any project and order (its path)
    // Not one unbroken take: placed by this piece; it counts for no device's recorded duration,
    // stays no reference and places no other clip.
    std::optional<KeptPiece> kept;
};

// Drift below this is neither reported by the engine nor corrected here.
using synccore::drift::same_clock_ppm;
// A clip is resampled when its drift over its whole duration reaches this many seconds.
inline constexpr double min_drift_over_clip_s = 0.02;

// The 8 kHz mono samples of a run clip, read piece by piece, or null when they cannot be read.
// Called from several threads at once.
using ClipSamples = std::function<std::shared_ptr<const synccore::drift::Series>(size_t clip)>;
inline constexpr double samples_rate_hz = 8000.0;

struct DriftClocks;  // what placing the drifting clips needs of the measurement

// Two tracks the caller takes for parts of one device (one camera taken apart by a clock that
// jumped, or by its cards): one sample clock, measured once, where their measured drifts agree.
struct DeviceLink {
    uint32_t a = 0, b = 0;
    bool operator==(const DeviceLink&) const = default;
};

struct DriftPlan {
    std::vector<DriftCorrection> corrections;  // every clip of a drifting device, in clip order
    // Every measured track whose clock differs from its reference by same_clock_ppm or more,
    // corrected or not, ascending by track (a track in several groups: its first group's).
    std::vector<synccore::TrackDrift> drifts;
    // Per run clip: on its group's reference track, where the engine placed it stays.
    std::vector<bool> anchored;
    // The clips that are not one unbroken take on the target clock (ppm 0), placed by their
    // longest piece as the corrections are, in clip order.
    std::vector<DriftCorrection> kept;
    // Per run clip: synced, in a group with other devices, its device's drift not measured.
    std::vector<bool> unmeasured;
    std::shared_ptr<const DriftClocks> clocks;
    // The links whose parts' drifts disagree: devices of their own.
    std::vector<DeviceLink> refused_links;
    // Per run clip: the device whose clock it runs on, as the measurement joined and parted them
    // (a track over several groups and tracks linked as one device where their drifts agree; a
    // track's later clips on another clock than its earlier ones apart); none for a clip the sound
    // did not place.
    std::vector<std::optional<uint32_t>> device;
};

// The plan; its measurements run through `runner` (each one alone, so the plan is the same
// whatever the threads). Tracks whose clock cannot be measured against any other track of their
// group (no synced overlap of 60 s with a usable fit, one its windows leave certain enough) are
// left alone.
DriftPlan plan_drift_correction(std::span<const synccore::ClipInput> inputs, std::span<const DriftClip> clips,
                                const synccore::SyncResult& result, const ClipSamples& samples = {},
                                const PartRunner& runner = run_parts_here, std::span<const DeviceLink> links = {});

// The plan in two steps, so that what depends only on the devices' drift (the resampling) can
// start before every clip is placed: the clocks, with every correction's drift and `resample`
// known but its offset and partners not yet fitted; then correction k placed (any thread, each
// correction once). The inputs given to the first step must live until every correction is placed.
DriftPlan measure_device_clocks(std::span<const synccore::ClipInput> inputs, std::span<const DriftClip> clips,
                                const synccore::SyncResult& result, const ClipSamples& samples,
                                const PartRunner& runner, std::span<const DeviceLink> links = {});
void place_on_device_clock(DriftPlan& plan, size_t k, const ClipSamples& samples);
// plan.kept[k] placed by its longest piece (any thread, each once).
void place_kept_piece(DriftPlan& plan, size_t k, const ClipSamples& samples);

}  // namespace quillet::jobs
