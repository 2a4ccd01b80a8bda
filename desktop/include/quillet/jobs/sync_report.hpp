// The synchronisation report "sync_report.txt" in the project's temporary folder: every clip's
// outcome, every measured pair by confidence, the drift per track. For diagnosis only; nothing
// reads it back. Offsets are seconds, drift parts per million.
#pragma once

#include "quillet/database/rows.hpp"
#include "quillet/held_folder.hpp"

#include <synccore/model.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::jobs {

// How a drifting clip was placed on its device's clock: where the engine put it as a whole, where
// it is stored, and the clip its sound was aligned with (absent: no alignment was found, and the
// placement falls back on the drift fit's line, or without one on the engine's).
struct DriftPlacementNote {
    std::string clip_id;
    float engine_s = 0;
    float placed_s = 0;
    float ppm = 0;
    std::optional<std::string> aligned_with;
    bool from_drift_fit = false;
};

// The report's text. virtual_project_track: the position in `tracks` of the project track
// behind every virtual track number. The result's offsets are printed as given: the stored
// placement once the drifting clips are placed; `placements` then says how each was placed.
std::string sync_report_text(const std::vector<TrackRow>& tracks, const std::vector<ClipRow>& clips,
                             const synccore::SyncResult& result, const std::vector<size_t>& virtual_project_track,
                             std::span<const DriftPlacementNote> placements = {});

// Writes the report into "sync_report.txt" of the held folder (a new file renamed over the last
// report); failures are logged only.
void write_sync_report(const file_io::HeldFolder& folder, const std::vector<TrackRow>& tracks,
                       const std::vector<ClipRow>& clips, const synccore::SyncResult& result,
                       const std::vector<size_t>& virtual_project_track,
                       std::span<const DriftPlacementNote> placements = {});

// "{display name} [{track name}]" of the run clip with that id, else the id itself.
std::string clip_label(std::string_view clip_id, const std::vector<TrackRow>& tracks,
                       const std::vector<ClipRow>& clips);

// A float in the debug form: shortest round-trip digits, always a decimal point ("3.0"),
// exponent form below 1e-4 or from 1e16 ("1e-5"), "NaN", "inf", "-inf".
std::string debug_float(float x);

}  // namespace quillet::jobs
