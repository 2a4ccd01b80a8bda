// Files a killed job left in a project's temporary folders: a sync writes its drift-corrected
// audio before it stores the run, so a sync that never stored its run leaves files that no clip
// references, and an analysis, a sync or an export writes its files under partial names that only
// a whole file leaves. They are removed when the project's next job that writes such files starts.
// Only names the program gives its own files are removed: a clip id of the project, then one of
// the program's endings; a file that merely ends like them (someone's "mix.drift.final.wav") stays.
// No folder reached through a link in place of the project's folder is looked into.
#pragma once

#include "quillet/state/state.hpp"

#include <cstddef>
#include <string_view>

namespace quillet::jobs {

// Removes every "{clip id}.drift.wav" or "{clip id}.drift.{hex}.wav" in the project's temporary
// folders that no clip of the project references as its corrected audio; gives how many were
// removed. Database errors are given as their text.
std::expected<std::size_t, std::string> remove_unreferenced_drift_files(AppState& state, std::string_view project_id);

// Removes the partial analysis files ("{name}.tmp{pid}-{n}": kept sound, features, peaks, RMS)
// that another process left in the project's temporary folders; this process's own are being
// written. Gives how many were removed; database errors are given as their text.
std::expected<std::size_t, std::string> remove_killed_analysis_partials(AppState& state, std::string_view project_id);

// Removes the partial corrected files ("{name}.drift...part{pid}-{n}.wav" and the decoded copy
// beside one) that another process left in the project's temporary folders; this process's own
// are being written. Gives how many were removed; database errors are given as their text.
std::expected<std::size_t, std::string> remove_killed_corrected_partials(AppState& state, std::string_view project_id);

// At start-up: the partial files (analysis and corrected sound) of the projects whose jobs the
// last run left running (it was killed) are removed; failures are logged.
void remove_what_killed_jobs_left(AppState& state);

}  // namespace quillet::jobs
