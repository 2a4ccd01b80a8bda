#include "quillet/jobs/sync_warnings.hpp"

#include "quillet/digit_text.hpp"
#include "quillet/path_text.hpp"

#include <fmt/format.h>
#include <synccore/numeric.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

namespace quillet::jobs {

namespace fs = std::filesystem;

namespace {

// Names listed at most; more are "...".
constexpr size_t max_listed = 10;

std::string label(const WarnedClips& named, size_t clip) {
    const auto& c = named.clips[clip];
    const auto t =
        std::find_if(named.tracks.begin(), named.tracks.end(), [&](const TrackRow& r) { return r.id == c.track_id; });
    return fmt::format("{} [{}]", c.display_name, t == named.tracks.end() ? std::string("?") : t->name);
}

// The warning of `code` naming `items` (none without them); `message` puts the list at its "{}".
std::optional<nlohmann::ordered_json> warning(std::string_view code, const std::vector<std::string>& items,
                                              fmt::format_string<const std::string&> message) {
    if (items.empty()) return std::nullopt;
    std::string list;
    for (size_t i = 0; i < items.size() && i < max_listed; ++i) list += (i ? ", " : "") + items[i];
    if (items.size() > max_listed) list += ", ...";
    nlohmann::ordered_json w;
    w["code"] = code;
    w["message"] = fmt::format(message, std::as_const(list));
    w["vars"] = {{"list", list}};
    return w;
}

// "23:12" of a second of the clip, "1:02:03" past the hour.
std::string clock_text(double seconds) {
    const auto whole = synccore::num::round_to<int64_t>(std::max(seconds, 0.0));
    const int64_t h = whole / 3600, m = whole / 60 % 60, s = whole % 60;
    return h > 0 ? fmt::format("{}:{:02}:{:02}", h, m, s) : fmt::format("{}:{:02}", m, s);
}

// The run clips marked in `marks`, named.
std::vector<std::string> labels_of(const WarnedClips& named, const std::vector<bool>& marks) {
    std::vector<std::string> out;
    for (size_t i = 0; i < marks.size() && i < named.clips.size(); ++i)
        if (marks[i]) out.push_back(label(named, i));
    return out;
}

// A folder's name as the user tells it from the others, as tracks are named: its last component,
// with the nearest folder above where they differ where another folder of the same name is among
// `all` (Day 1/Card 1 and Day 2/Card 1).
std::string folder_name(const fs::path& folder, const std::vector<fs::path>& all) {
    std::vector<NamedFolder> named{{path_text(folder.filename()), folder}};
    for (const auto& other : all)
        if (other != folder) named.push_back({path_text(other.filename()), other});
    return names_told_apart(named).front();
}

// A project track's name, with its folder's parent where another track has the same name.
std::string track_name(const std::vector<TrackRow>& tracks, size_t pt) {
    if (pt >= tracks.size()) return "?";
    const auto& t = tracks[pt];
    const bool shared = std::any_of(tracks.begin(), tracks.end(),
                                    [&](const TrackRow& other) { return &other != &t && other.name == t.name; });
    if (!shared || !t.source_path) return t.name;
    const fs::path parent = fs::path(*t.source_path).parent_path().filename();
    return parent.empty() ? t.name : path_text(parent / t.name);
}

nlohmann::ordered_json warning_of(const std::string& code, const std::string& message, nlohmann::ordered_json vars) {
    nlohmann::ordered_json w;
    w["code"] = code;
    w["message"] = message;
    w["vars"] = std::move(vars);
    return w;
}

// The parts of a lane that the sound placed, joined into devices by the links the drift kept:
// each device's first part with its parts.
std::map<uint32_t, std::vector<uint32_t>> lane_devices(const std::map<uint32_t, std::vector<size_t>>& parts,
                                                       const std::vector<DeviceLink>& links,
                                                       const std::vector<DeviceLink>& refused,
                                                       const synccore::SyncResult& result) {
    std::map<uint32_t, uint32_t> device;  // part -> its device's first part
    for (const auto& [track, members] : parts)
        if (std::any_of(members.begin(), members.end(), [&](size_t k) {
                return k < result.clips.size() && result.clips[k].status == synccore::ClipStatus::Synced;
            }))
            device[track] = track;
    for (const auto& l : links) {
        if (!device.contains(l.a) || !device.contains(l.b)) continue;
        if (std::find(refused.begin(), refused.end(), l) != refused.end()) continue;
        const uint32_t from = std::max(device[l.a], device[l.b]), to = std::min(device[l.a], device[l.b]);
        for (auto& [t, d] : device)
            if (d == from) d = to;
    }
    std::map<uint32_t, std::vector<uint32_t>> devices;
    for (const auto& [t, d] : device) devices[d].push_back(t);
    return devices;
}

// How the warnings name the parts of one lane: a part by its folders where no other part of the
// lane has clips there (with their day where folders of one name are several), else by its clips.
class PartNames {
  public:
    PartNames(const std::vector<ClipRow>& clips, const std::map<uint32_t, std::vector<size_t>>& parts)
        : clips_(clips), parts_(parts) {
        for (size_t k = 0; k < clips.size(); ++k)
            if (std::find(all_.begin(), all_.end(), folder_of(k)) == all_.end()) all_.push_back(folder_of(k));
    }

    // The names of the parts, up to 10, joined with ", ".
    std::string list(std::span<const uint32_t> tracks) const {
        std::vector<std::string> names;
        for (const uint32_t t : tracks) add(t, names);
        std::string out;
        for (size_t i = 0; i < names.size() && i < 10; ++i) out += (i ? ", " : "") + names[i];
        if (names.size() > 10) out += ", ...";
        return out;
    }

  private:
    fs::path folder_of(size_t k) const { return fs::path(clips_[k].file_path).parent_path(); }

    void add(uint32_t track, std::vector<std::string>& names) const {
        const auto& members = parts_.at(track);
        std::vector<fs::path> folders;
        for (const size_t k : members)
            if (std::find(folders.begin(), folders.end(), folder_of(k)) == folders.end())
                folders.push_back(folder_of(k));
        const bool own_folders = std::none_of(parts_.begin(), parts_.end(), [&](const auto& other) {
            return other.first != track && std::any_of(other.second.begin(), other.second.end(), [&](size_t k) {
                       return std::find(folders.begin(), folders.end(), folder_of(k)) != folders.end();
                   });
        });
        if (own_folders)
            for (const auto& f : folders) names.push_back(folder_name(f, all_));
        else
            for (const size_t k : members) names.push_back(clips_[k].display_name);
    }

    const std::vector<ClipRow>& clips_;
    const std::map<uint32_t, std::vector<size_t>>& parts_;
    std::vector<fs::path> all_;  // every folder of the run
};

nlohmann::ordered_json devices_warning(const std::string& track, size_t devices, const std::string& list) {
    return warning_of(
        "lane_split",
        fmt::format("By their sound, the clips of {} were recorded on different clocks: they were synced as "
                    "{} separate devices. Taken apart: {}",
                    track, devices, list),
        {{"track", track}, {"n", devices}, {"list", list}});
}

}  // namespace

std::optional<nlohmann::ordered_json> broken_takes_warning(const WarnedClips& named,
                                                           std::span<const BrokenTake> broken) {
    std::vector<std::string> items;
    for (const auto& b : broken) {
        if (b.clip >= named.clips.size()) continue;
        for (const auto& j : b.jumps)
            items.push_back(fmt::format("{} {} {:+.2f} s", label(named, b.clip), clock_text(j.at_s), j.jump_s));
    }
    return warning("take_broken", items,
                   "Not one unbroken take, their sound jumps (file, where, by how much): {}. Each is placed by its "
                   "longest piece and places no other clip.");
}

std::optional<nlohmann::ordered_json> groups_apart_warning(const WarnedClips& named,
                                                           const synccore::SyncResult& result) {
    std::map<uint32_t, double> duration;  // per group: its synced clips' seconds
    for (size_t i = 0; i < result.clips.size() && i < named.clips.size(); ++i)
        if (const auto& r = result.clips[i]; r.status == synccore::ClipStatus::Synced && r.group)
            duration[*r.group] += named.clips[i].duration_s;
    if (duration.size() < 2) return std::nullopt;
    uint32_t main = duration.begin()->first;
    for (const auto& [g, d] : duration)
        if (d > duration[main]) main = g;
    std::vector<bool> apart(result.clips.size(), false);
    for (size_t i = 0; i < result.clips.size(); ++i)
        if (const auto& r = result.clips[i]; r.status == synccore::ClipStatus::Synced && r.group && *r.group != main)
            apart[i] = true;
    return warning("group_apart", labels_of(named, apart),
                   "Synced only to each other, with nothing that ties them to the other clips: {}");
}

std::optional<nlohmann::ordered_json> drift_unmeasured_warning(const WarnedClips& named, const DriftPlan& plan) {
    return warning("drift_unmeasured", labels_of(named, plan.unmeasured),
                   "The drift of these clips could not be measured, so it is not corrected: {}");
}

std::optional<nlohmann::ordered_json> drift_unaligned_warning(const WarnedClips& named, const DriftPlan& plan) {
    std::vector<bool> unaligned(named.clips.size(), false);
    for (const auto* fixes : {&plan.corrections, &plan.kept})
        for (const auto& f : *fixes)
            if (f.placed_by != DriftPlacedBy::alignment && f.clip < unaligned.size()) unaligned[f.clip] = true;
    return warning("drift_unaligned", labels_of(named, unaligned),
                   "No alignment of their sound was found for these drifting clips: {}. They are placed from their "
                   "drift or their match as a whole and may be a frame or more off.");
}

std::optional<nlohmann::ordered_json> partners_disagree_warning(const WarnedClips& named,
                                                                const std::vector<bool>& split) {
    return warning("partners_disagree", labels_of(named, split),
                   "Their matches with other clips disagree on where they lie, so their place could not be made "
                   "sure of: {}.");
}

std::vector<nlohmann::ordered_json> lane_warnings(const WarnedClips& named, const VirtualTracks& vt,
                                                  const LaneParts& lanes, const std::vector<DeviceLink>& links,
                                                  const DriftPlan& plan, const std::vector<synccore::ClipInput>& inputs,
                                                  const synccore::SyncResult& result) {
    const auto& clips = named.clips;
    const auto& tracks = named.tracks;
    std::vector<nlohmann::ordered_json> out;
    for (const auto& part : plan.parted) {
        if (part.empty()) continue;
        const uint32_t track = inputs[part.front()].track;
        std::map<uint32_t, std::vector<size_t>> by_track{{track, {}}, {track + 1, part}};
        for (size_t k = 0; k < inputs.size(); ++k)
            if (inputs[k].track == track && std::find(part.begin(), part.end(), k) == part.end())
                by_track[track].push_back(k);
        const uint32_t parted[] = {track + 1};
        out.push_back(
            devices_warning(track_name(tracks, vt.project_track[track]), 2, PartNames(clips, by_track).list(parted)));
    }
    const auto& refused = plan.refused_links;
    for (const auto& [lane, parts] : lanes) {
        const auto devices = lane_devices(parts, links, refused, result);
        const PartNames names(clips, parts);
        const std::string track = track_name(tracks, vt.project_track[lane]);
        if (devices.size() >= 2) {
            std::vector<uint32_t> placed;
            for (const auto& [first, members] : devices) placed.insert(placed.end(), members.begin(), members.end());
            std::sort(placed.begin(), placed.end());
            out.push_back(devices_warning(track, devices.size(), names.list(std::span(placed).subspan(1))));
        }
        for (const auto& [first, members] : devices) {
            if (members.size() < 2) continue;
            const std::string list = names.list(std::span(members).subspan(1));
            out.push_back(
                warning_of("clock_jump",
                           fmt::format("By their sound, one device of {} had its clock changed between its clips: {} "
                                       "were synced on the new clock, as the same device.",
                                       track, list),
                           {{"track", track}, {"list", list}}));
        }
    }
    return out;
}

}  // namespace quillet::jobs
