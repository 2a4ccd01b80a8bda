// The warnings a sync gives the page about clips it placed but could not make sure of, each a
// `Warning` object (code, English message, vars) for the event "media:warning": recordings that
// are not one unbroken take, clips whose matches disagree on where they lie, clips synced only
// among themselves, and with drift correction on, clips whose drift could not be measured or whose
// sound was not aligned; and what the sound found of the devices in a track (lanes taken apart,
// clocks changed). Clips are named by their file and project track ("A001.MOV [Camera]"); times
// are the clip's own, seconds.
#pragma once

#include "quillet/database/rows.hpp"
#include "quillet/jobs/drift_plan.hpp"
#include "quillet/jobs/take_check.hpp"
#include "quillet/jobs/virtual_tracks.hpp"

#include <nlohmann/json.hpp>
#include <synccore/model.hpp>

#include <optional>
#include <span>
#include <vector>

namespace quillet::jobs {

// The run's clips as the warnings name them: `clips` and `tracks` as the sync read them.
struct WarnedClips {
    const std::vector<ClipRow>& clips;
    const std::vector<TrackRow>& tracks;
};

// take_broken: every broken take with where its sound jumps and by how much ("ZOOM0002.WAV
// [Recorder] 23:12 +0.50 s").
std::optional<nlohmann::ordered_json> broken_takes_warning(const WarnedClips& named,
                                                           std::span<const BrokenTake> broken);

// group_apart: the synced clips of every group but the main one (the group of most synced
// duration; ties: the first), which no match or clock ties to it.
std::optional<nlohmann::ordered_json> groups_apart_warning(const WarnedClips& named,
                                                           const synccore::SyncResult& result);

// drift_unmeasured: synced clips of a device whose drift could not be measured against any
// other device of their group (plan.unmeasured).
std::optional<nlohmann::ordered_json> drift_unmeasured_warning(const WarnedClips& named, const DriftPlan& plan);

// drift_unaligned: drifting clips (and broken takes) whose sound no partner's alignment placed:
// placed by their drift fit, or by the engine's match of the whole clip.
std::optional<nlohmann::ordered_json> drift_unaligned_warning(const WarnedClips& named, const DriftPlan& plan);

// partners_disagree: synced clips of which no majority of their matches agrees with where they lie
// (`split`, per run clip).
std::optional<nlohmann::ordered_json> partners_disagree_warning(const WarnedClips& named,
                                                                const std::vector<bool>& split);

// lane_split and clock_jump, once per project track, from what the sound found of its devices:
// its clips as the sync parted them (virtual tracks after follow_lanes_taken_apart, and the clips
// the drift parted off, plan.parted) joined into devices where `links` join them and the drift did
// not refuse it, where they are one recorder's inputs, or where they never record at once on
// clocks the sound finds alike. A track of two devices or more gets lane_split, counting them and
// naming each one's clips; a device whose clock changed between its parts (any jump beyond what a
// clock drifts) gets clock_jump naming the parts on the new clock. A device is named by its folders
// where no other device of the track has clips there, else by its clips.
std::vector<nlohmann::ordered_json> lane_warnings(const WarnedClips& named, const VirtualTracks& vt,
                                                  const std::vector<DeviceLink>& links, const DriftPlan& plan,
                                                  const std::vector<synccore::ClipInput>& inputs,
                                                  const synccore::SyncResult& result);

}  // namespace quillet::jobs
