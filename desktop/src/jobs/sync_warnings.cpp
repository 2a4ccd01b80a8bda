#include "quillet/jobs/sync_warnings.hpp"

#include <fmt/format.h>
#include <synccore/numeric.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>

namespace quillet::jobs {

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

}  // namespace quillet::jobs
