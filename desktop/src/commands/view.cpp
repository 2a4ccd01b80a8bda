/*
 * Builds a project's view from the database: the project, its tracks and its clips are read in
 * that order, and the first read that fails ends the view with that error. Warnings are then
 * derived from the clips alone. to_json gives the view as ordered JSON, and format_fps prints a
 * rate for those warnings.
 */
#include "quillet/commands/view.hpp"

#include "quillet/database/db.hpp"
#include "quillet/jobs/duplicates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quillet {

namespace {

// fps_mismatch when the clips carry two or more distinct stored rates (pairs compared as stored,
// so 30/1 and 60/2 differ), listed by numerator, then denominator.
std::optional<Warning> fps_warning(const std::vector<ClipRow>& clips) {
    std::vector<std::pair<int64_t, int64_t>> rates;
    for (const auto& c : clips) {
        // A clip missing either part of its rate is left out, so it never causes a mismatch.
        if (c.fps_num && c.fps_den) rates.emplace_back(*c.fps_num, *c.fps_den);
    }
    // unique drops only neighbouring equal pairs, so the sort must come first for each rate to
    // appear once.
    std::sort(rates.begin(), rates.end());
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    if (rates.size() < 2) return std::nullopt;
    std::string list;
    for (const auto& [num, den] : rates) {
        if (!list.empty()) list += ", ";
        list += format_fps(num, den);
    }
    return Warning{"fps_mismatch", fmt::format("Different frame rates: {}", list), {{"list", list}}};
}

std::optional<Warning> duplicates_warning(const std::vector<ClipRow>& clips) {
    // Counts the clips that jobs::duplicate_mask flags; with none flagged there is no warning.
    const auto flags = jobs::duplicate_mask(clips);
    const auto n = static_cast<uint64_t>(std::count(flags.begin(), flags.end(), true));
    if (n == 0) return std::nullopt;
    return Warning{"duplicate_copies",
                   fmt::format("Copies of the same files in another folder: {}. Left out of sync and export.", n),
                   {{"n", n}}};
}

}  // namespace

nlohmann::ordered_json to_json(const Warning& w) {
    nlohmann::ordered_json j;
    j["code"] = w.code;
    j["message"] = w.message;
    j["vars"] = w.vars;
    return j;
}

nlohmann::ordered_json to_json(const ProjectView& v) {
    nlohmann::ordered_json j;
    j["project"] = v.project;
    j["tracks"] = v.tracks;
    j["clips"] = v.clips;
    j["warnings"] = nlohmann::ordered_json::array();
    for (const auto& w : v.warnings) j["warnings"].push_back(to_json(w));
    // The job key is present only while a prepare job id is set; otherwise the JSON has no job
    // entry.
    if (v.prepare_job_id) j["job"] = {{"job_id", *v.prepare_job_id}, {"kind", "prepare"}};
    return j;
}

std::expected<ProjectView, std::string> view(AppState& state, std::string_view project_id) {
    ProjectView v;
    auto p = db::project(state.db(), project_id);
    if (!p) return std::unexpected(p.error());
    v.project = std::move(*p);
    auto t = db::tracks(state.db(), project_id);
    if (!t) return std::unexpected(t.error());
    v.tracks = std::move(*t);
    auto c = db::clips(state.db(), project_id);
    if (!c) return std::unexpected(c.error());
    v.clips = std::move(*c);
    if (auto w = fps_warning(v.clips)) v.warnings.push_back(std::move(*w));
    if (auto w = duplicates_warning(v.clips)) v.warnings.push_back(std::move(*w));
    return v;
}

// Three decimals, then trailing zeros and a bare dot dropped: 30000/1001 gives "29.970", then
// "29.97"; 25/1 gives "25.000", then "25.", then "25".
std::string format_fps(int64_t num, int64_t den) {
    std::string text = fmt::format("{:.3f}", static_cast<double>(num) / static_cast<double>(den));
    while (!text.empty() && text.back() == '0') text.pop_back();
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace quillet
