#include "quillet/commands/view.hpp"

#include "quillet/database/db.hpp"

// Placeholder until the view is built: rows only, no warnings.
namespace quillet {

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
    return j;
}

std::expected<ProjectView, std::string> view(AppState& state, std::string_view project_id) {
    ProjectView v;
    auto p = db::project(state.db(), project_id);
    if (!p) return std::unexpected(p.error());
    v.project = *p;
    auto t = db::tracks(state.db(), project_id);
    if (!t) return std::unexpected(t.error());
    v.tracks = *t;
    auto c = db::clips(state.db(), project_id);
    if (!c) return std::unexpected(c.error());
    v.clips = *c;
    return v;
}

std::string format_fps(int64_t num, int64_t den) { return den == 0 ? std::string("0") : std::to_string(num / den); }

}  // namespace quillet
