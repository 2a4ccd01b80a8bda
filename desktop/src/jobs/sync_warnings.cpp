#include "quillet/jobs/sync_warnings.hpp"

#include "quillet/digit_text.hpp"
#include "quillet/path_text.hpp"

#include <fmt/format.h>
#include <synccore/clock.hpp>
#include <synccore/numeric.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <numeric>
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

// Two placed clips of one recorder disagree when their residuals (timeline offset less stated
// time) differ by more than this, plus what a clock drifting by 200 ppm gathers between them.
constexpr double clock_tolerance_s = 4.0;
constexpr double clock_drift_per_s = 200e-6;
// Clips of two parts that start this close, stating one time, are one recorder's inputs.
constexpr double same_take_s = 1.0;

// The synced clips of every part of the run: a track as the sync left it, split where the drift
// measurement took its clips for several devices (a card moved from one camera into another).
struct RunParts {
    std::map<uint32_t, std::vector<size_t>> clips;       // part -> its synced clips
    std::map<uint32_t, uint32_t> track;                  // part -> its track
    std::map<uint32_t, std::optional<uint32_t>> device;  // part -> the drift measurement's device
};

RunParts run_parts(const DriftPlan& plan, const std::vector<synccore::ClipInput>& inputs,
                   const synccore::SyncResult& result) {
    RunParts out;
    std::map<std::pair<uint32_t, std::optional<uint32_t>>, uint32_t> number;  // (track, device) -> part
    for (size_t k = 0; k < inputs.size() && k < result.clips.size(); ++k) {
        const auto& r = result.clips[k];
        if (r.status != synccore::ClipStatus::Synced || !r.offset_s || !r.group) continue;
        const auto device = k < plan.device.size() ? plan.device[k] : std::nullopt;
        const auto [it, fresh] = number.try_emplace({inputs[k].track, device}, static_cast<uint32_t>(number.size()));
        out.clips[it->second].push_back(k);
        out.track[it->second] = inputs[k].track;
        out.device[it->second] = device;
    }
    return out;
}

// What the clocks of the parts say, from where the sound placed their clips against the times they
// state: each part's median residual per group, compared across groups through the parts placed
// in both (the layout moves whole groups).
class PartClocks {
  public:
    PartClocks(const RunParts& parts, const std::vector<synccore::ClipInput>& inputs,
               const synccore::SyncResult& result) {
        for (const auto& [part, members] : parts.clips) {
            std::map<uint32_t, std::vector<double>> by_group;
            for (const size_t k : members)
                if (inputs[k].recorded_s) {
                    by_group[*result.clips[k].group].push_back(static_cast<double>(*result.clips[k].offset_s) -
                                                               *inputs[k].recorded_s);
                    stated_[part].push_back(*inputs[k].recorded_s);
                }
            for (auto& [g, r] : by_group) residual_[part][g] = synccore::clock::median(r);
        }
    }

    // How far q's clock lies from p's (seconds), where the sound can tell.
    std::optional<double> apart_s(uint32_t p, uint32_t q) const {
        const auto ip = residual_.find(p), iq = residual_.find(q);
        if (ip == residual_.end() || iq == residual_.end()) return std::nullopt;
        std::vector<double> found;
        for (const auto& [gp, rp] : ip->second)
            for (const auto& [gq, rq] : iq->second) {
                if (gp == gq) {
                    found.push_back(rq - rp);
                    continue;
                }
                for (const auto& [r, by_group] : residual_) {
                    const auto a = by_group.find(gp), b = by_group.find(gq);
                    if (r != p && r != q && a != by_group.end() && b != by_group.end())
                        found.push_back((rq - b->second) - (rp - a->second));
                }
            }
        if (found.empty()) return std::nullopt;
        return synccore::clock::median(found);
    }

    // Whether q's clock lies off p's further than one clock drifts between their clips.
    std::optional<bool> changed(uint32_t p, uint32_t q) const {
        const auto d = apart_s(p, q);
        if (!d) return std::nullopt;
        const double between_s = std::fabs(middle(q) - middle(p));
        return std::fabs(*d) > clock_tolerance_s + clock_drift_per_s * between_s;
    }

  private:
    double middle(uint32_t part) const {
        const auto it = stated_.find(part);
        return it == stated_.end() ? 0.0 : synccore::clock::median(it->second);
    }

    std::map<uint32_t, std::map<uint32_t, double>> residual_;  // part -> group -> median residual
    std::map<uint32_t, std::vector<double>> stated_;           // part -> its clips' stated times
};

// Whether the synced clips of two parts never record at once.
bool never_at_once(const std::vector<size_t>& x, const std::vector<size_t>& y, const std::vector<ClipRow>& clips,
                   const synccore::SyncResult& result) {
    for (const size_t a : x)
        for (const size_t b : y) {
            const auto &ra = result.clips[a], &rb = result.clips[b];
            if (*ra.group != *rb.group) continue;
            const double from = std::max<double>(*ra.offset_s, *rb.offset_s);
            const double to = std::min(*ra.offset_s + clips[a].duration_s, *rb.offset_s + clips[b].duration_s);
            if (to - from > same_take_s) return false;
        }
    return true;
}

// Whether every synced clip of x has one of y's that starts with it, stating the same time: the
// inputs of one recorder (ZOOM0001_Tr1, ZOOM0001_Tr2).
bool inputs_of_one(const std::vector<size_t>& x, const std::vector<size_t>& y,
                   const std::vector<synccore::ClipInput>& inputs, const synccore::SyncResult& result) {
    return std::all_of(x.begin(), x.end(), [&](size_t a) {
        return std::any_of(y.begin(), y.end(), [&](size_t b) {
            const auto &ra = result.clips[a], &rb = result.clips[b];
            const auto &sa = inputs[a].recorded_s, &sb = inputs[b].recorded_s;
            return *ra.group == *rb.group && std::fabs(*ra.offset_s - *rb.offset_s) <= same_take_s &&
                   sa.has_value() == sb.has_value() && (!sa || std::fabs(*sa - *sb) <= same_take_s);
        });
    });
}

// A part's drift against its reference as the plan measured it: its clips' figure, none on the
// reference clock, unknown where it was not measured.
std::optional<double> part_drift(const std::vector<size_t>& members, const DriftPlan& plan) {
    if (plan.clocks == nullptr || members.empty()) return std::nullopt;
    for (const auto& c : plan.corrections)
        if (c.clip == members.front()) return c.ppm;
    if (members.front() < plan.unmeasured.size() && plan.unmeasured[members.front()]) return std::nullopt;
    return 0.0;
}

// The devices among the parts of one project track: parts joined where the caller's links (their
// numbering) join them and the drift did not refuse it, where they are one recorder's inputs, or
// where they never record at once and the sound finds their clocks and drifts alike. Each device
// lists its parts.
std::vector<std::vector<uint32_t>> track_devices(const std::vector<uint32_t>& parts, const RunParts& run,
                                                 const PartClocks& clocks, const std::vector<DeviceLink>& links,
                                                 const DriftPlan& plan, const WarnedClips& named,
                                                 const std::vector<synccore::ClipInput>& inputs,
                                                 const synccore::SyncResult& result) {
    std::vector<size_t> device(parts.size());
    std::iota(device.begin(), device.end(), size_t{0});
    auto root = [&](size_t i) {
        while (device[i] != i) i = device[i];
        return i;
    };
    auto refused = [&](uint32_t a, uint32_t b) {
        const auto& r = plan.refused_links;
        const DeviceLink ab{run.track.at(a), run.track.at(b)}, ba{ab.b, ab.a};
        return std::find(r.begin(), r.end(), ab) != r.end() || std::find(r.begin(), r.end(), ba) != r.end();
    };
    auto linked = [&](uint32_t a, uint32_t b) {
        const uint32_t ta = run.track.at(a), tb = run.track.at(b);
        const auto da = run.device.at(a), db = run.device.at(b);
        if (da && db && *da == *db) return true;
        return !refused(a, b) && std::any_of(links.begin(), links.end(), [&](const DeviceLink& l) {
            return (l.a == ta && l.b == tb) || (l.a == tb && l.b == ta);
        });
    };
    for (size_t i = 0; i < parts.size(); ++i)
        for (size_t j = i + 1; j < parts.size(); ++j) {
            const auto &x = run.clips.at(parts[i]), &y = run.clips.at(parts[j]);
            const auto dx = part_drift(x, plan), dy = part_drift(y, plan);
            const bool drift_alike = !dx || !dy || std::fabs(*dx - *dy) < same_clock_ppm;
            const auto changed = clocks.changed(parts[i], parts[j]);
            const bool one = linked(parts[i], parts[j]) || inputs_of_one(x, y, inputs, result) ||
                             inputs_of_one(y, x, inputs, result) ||
                             (drift_alike && changed && !*changed && !refused(parts[i], parts[j]) &&
                              never_at_once(x, y, named.clips, result));
            if (one) device[std::max(root(i), root(j))] = std::min(root(i), root(j));
        }
    std::map<size_t, std::vector<uint32_t>> by_root;
    for (size_t i = 0; i < parts.size(); ++i) by_root[root(i)].push_back(parts[i]);
    std::vector<std::vector<uint32_t>> out;
    for (auto& [r, members] : by_root) out.push_back(std::move(members));
    return out;
}

// How the warnings name the devices of one track: a device by its folders where no other device
// of the track has clips there (with their day where folders of one name are several), else by its
// clips; devices apart by "; ".
class DeviceNames {
  public:
    DeviceNames(const std::vector<ClipRow>& clips, std::vector<std::vector<size_t>> devices)
        : clips_(clips), devices_(std::move(devices)) {
        for (size_t k = 0; k < clips.size(); ++k)
            if (std::find(all_.begin(), all_.end(), folder_of(k)) == all_.end()) all_.push_back(folder_of(k));
    }

    // The names of the devices' clips, `which` of them: each device named, with up to max_listed
    // names in all (at least two a device), the rest of a device's as "...".
    std::string list(const std::vector<size_t>& which) const {
        const size_t each = std::max<size_t>(2, max_listed / std::max<size_t>(which.size(), 1));
        std::string out;
        for (const size_t d : which) {
            const auto all = names_of(d);
            std::string names;
            for (size_t i = 0; i < all.size() && i < each; ++i) names += (i ? ", " : "") + all[i];
            if (all.size() > each) names += ", ...";
            out += (out.empty() ? "" : "; ") + names;
        }
        return out;
    }

  private:
    fs::path folder_of(size_t k) const { return fs::path(clips_[k].file_path).parent_path(); }

    std::vector<std::string> names_of(size_t d) const {
        std::vector<fs::path> folders;
        for (const size_t k : devices_[d])
            if (std::find(folders.begin(), folders.end(), folder_of(k)) == folders.end())
                folders.push_back(folder_of(k));
        bool own_folders = true;
        for (size_t other = 0; other < devices_.size(); ++other)
            for (const size_t k : devices_[other])
                if (other != d && std::find(folders.begin(), folders.end(), folder_of(k)) != folders.end())
                    own_folders = false;
        std::vector<std::string> out;
        if (own_folders)
            for (const auto& f : folders) out.push_back(folder_name(f, all_));
        else
            for (const size_t k : devices_[d]) out.push_back(clips_[k].display_name);
        return out;
    }

    const std::vector<ClipRow>& clips_;
    std::vector<std::vector<size_t>> devices_;  // each device's clips
    std::vector<fs::path> all_;                 // every folder of the run
};

nlohmann::ordered_json devices_warning(const std::string& track, size_t devices, const std::string& list) {
    return warning_of("lane_split",
                      fmt::format("By their sound, the clips of {} were recorded on different clocks: they were "
                                  "synced as {} separate devices. Each device’s clips: {}",
                                  track, devices, list),
                      {{"track", track}, {"n", devices}, {"list", list}});
}

nlohmann::ordered_json clock_jump_warning(const std::string& track, const std::string& list) {
    return warning_of("clock_jump",
                      fmt::format("By their sound, one device of {} had its clock changed between its clips: {} "
                                  "were synced on the new clock, as the same device.",
                                  track, list),
                      {{"track", track}, {"list", list}});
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
                                                  const std::vector<DeviceLink>& links, const DriftPlan& plan,
                                                  const std::vector<synccore::ClipInput>& inputs,
                                                  const synccore::SyncResult& result) {
    const RunParts run = run_parts(plan, inputs, result);
    const PartClocks clocks(run, inputs, result);
    std::map<size_t, std::vector<uint32_t>> by_track;  // project track -> its parts
    for (const auto& [part, track] : run.track)
        if (track < vt.project_track.size()) by_track[vt.project_track[track]].push_back(part);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [pt, parts] : by_track) {
        if (parts.size() < 2) continue;
        const auto devices = track_devices(parts, run, clocks, links, plan, named, inputs, result);
        std::vector<std::vector<size_t>> device_clips;
        std::vector<std::vector<size_t>> jumped_clips;  // the parts of a device on a changed clock
        for (const auto& d : devices) {
            device_clips.emplace_back();
            for (const uint32_t p : d) {
                const auto& members = run.clips.at(p);
                device_clips.back().insert(device_clips.back().end(), members.begin(), members.end());
                if (p != d.front() && clocks.changed(d.front(), p).value_or(false)) jumped_clips.push_back(members);
            }
            std::sort(device_clips.back().begin(), device_clips.back().end());
        }
        const std::string track = track_name(named.tracks, pt);
        if (devices.size() >= 2) {
            std::vector<size_t> all(devices.size());
            std::iota(all.begin(), all.end(), size_t{0});
            out.push_back(devices_warning(track, devices.size(), DeviceNames(named.clips, device_clips).list(all)));
        }
        if (!jumped_clips.empty()) {
            // Named apart from the other clips of the track.
            std::vector<size_t> rest;
            for (const auto& d : device_clips)
                for (const size_t k : d)
                    if (std::none_of(jumped_clips.begin(), jumped_clips.end(),
                                     [&](const auto& j) { return std::find(j.begin(), j.end(), k) != j.end(); }))
                        rest.push_back(k);
            jumped_clips.push_back(rest);
            std::vector<size_t> which(jumped_clips.size() - 1);
            std::iota(which.begin(), which.end(), size_t{0});
            out.push_back(clock_jump_warning(track, DeviceNames(named.clips, jumped_clips).list(which)));
        }
    }
    return out;
}

}  // namespace quillet::jobs
