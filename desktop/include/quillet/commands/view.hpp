// The project view: the project row, its tracks, its clips and the warnings, built fresh from the
// database on every call; and the `Warning` record shared by the view, the import and the
// prepare job's "media:warning" event.
#pragma once

#include "quillet/database/rows.hpp"
#include "quillet/state/state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

struct Warning {
    std::string code;
    std::string message;  // English text
    nlohmann::json vars;  // an object of the message's parameters, or null
};
nlohmann::ordered_json to_json(const Warning& w);

struct ProjectView {
    ProjectRow project;
    std::vector<TrackRow> tracks;
    std::vector<ClipRow> clips;
    std::vector<Warning> warnings;
    // `media_add` only: the prepare job it started, written as "job" {job_id, kind}, so that the
    // page knows of the analysis with the clips rather than at the job's first event.
    std::optional<std::string> prepare_job_id;
};
nlohmann::ordered_json to_json(const ProjectView& v);

// The project's view with its own warnings (fps_mismatch, duplicate_copies), or the database error.
std::expected<ProjectView, std::string> view(AppState& state, std::string_view project_id);

// A frame rate as text ("29.97", "25").
std::string format_fps(int64_t num, int64_t den);

}  // namespace quillet
