// The recorders a sync tells apart within the project's tracks: each track's clips split into
// lanes by their file-name series and stated recording times, the lanes the engine took apart by
// their sound, and the tracks that may be parts of one device. Times are seconds since the UNIX
// epoch, durations seconds; clips are indexes into the run's clip list.
#pragma once

#include "quillet/database/rows.hpp"
#include "quillet/jobs/drift_plan.hpp"

#include <synccore/model.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace quillet::jobs {

// The split of a run's clips into virtual tracks: one recorder per (stem, track, lane).
struct VirtualTracks {
    std::vector<uint32_t> clip_track;   // virtual track of every clip, clip order
    std::vector<size_t> project_track;  // position in the project's track list, per virtual track
};
VirtualTracks virtual_tracks(const std::vector<ClipRow>& clips, const std::vector<TrackRow>& tracks);

// The lanes the run took apart, each with its parts' tracks and their clips.
using LaneParts = std::map<uint32_t, std::map<uint32_t, std::vector<size_t>>>;

// Follows the lanes the engine took apart (result.tracks): each part stays under its lane's
// project track and every clip (vt and inputs) takes the engine's track. Gives the lanes taken
// apart into two parts or more.
LaneParts follow_lanes_taken_apart(VirtualTracks& vt, std::vector<synccore::ClipInput>& inputs,
                                   const synccore::SyncResult& result);

// Tracks that may be parts of one device: the first file of one (by its counter) follows the
// last of the other in one device's numbering, or is numbered again from where the other's
// started on a card or folder of its own after it (a counter that starts anew each day), and the
// sound never has them recording at once or taking turns. The drift plan keeps those whose drifts
// agree; counters that run on come first, the nearest first.
std::vector<DeviceLink> device_links(const std::vector<ClipRow>& clips, const std::vector<synccore::ClipInput>& inputs,
                                     const synccore::SyncResult& result);

}  // namespace quillet::jobs
