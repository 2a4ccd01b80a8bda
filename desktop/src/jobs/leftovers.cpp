#include "quillet/jobs/leftovers.hpp"

#include "quillet/database/db.hpp"
#include "quillet/path_text.hpp"

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillet::jobs {

namespace fs = std::filesystem;

namespace {

// Removes the files of the folders that `leftover` picks, each removal logged with `what`; gives
// how many were removed. Folders that cannot be listed are skipped.
std::size_t remove_leftovers(const std::vector<fs::path>& dirs, const std::function<bool(const fs::path&)>& leftover,
                             std::string_view what) {
    std::vector<fs::path> found;
    for (const auto& dir : dirs) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (leftover(it->path())) found.push_back(it->path());
        }
    }
    std::size_t removed = 0;
    for (const auto& p : found) {
        std::error_code ec;
        if (fs::remove(p, ec)) {
            spdlog::info("removed {}: {}", what, path_text(p));
            ++removed;
        }
    }
    return removed;
}

// The process id of a partial analysis file's name "{id}.{ext}.tmp{pid}-{n}", for the extensions
// the analysis writes; none for any other name.
std::optional<long> analysis_partial_pid(const std::string& name) {
    static constexpr std::string_view written[] = {".pcm8k.tmp", ".feat.tmp", ".peaks.tmp", ".rms.tmp"};
    const auto digits = [](std::string_view t) {
        return !t.empty() && t.size() <= 18 &&
               std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    for (const std::string_view ext : written) {
        const auto at = name.rfind(ext);
        if (at == std::string::npos) continue;
        const std::string_view rest = std::string_view(name).substr(at + ext.size());
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos || !digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1)))
            return std::nullopt;
        return std::stol(std::string(rest.substr(0, dash)));
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::size_t, std::string> remove_unreferenced_drift_files(AppState& state, std::string_view project_id) {
    auto dirs = state.temp_dirs_used(project_id);
    if (!dirs) return std::unexpected(dirs.error());
    auto clips = db::clips(state.db(), project_id);
    if (!clips) return std::unexpected(clips.error());
    std::set<std::string> referenced;
    for (const auto& c : *clips)
        if (c.drift_audio_path) referenced.insert(fs::path(*c.drift_audio_path).lexically_normal().native());
    return remove_leftovers(
        *dirs,
        [&](const fs::path& p) {
            const std::string name = p.filename().native();
            return name.find(".drift") != std::string::npos && name.ends_with(".wav") &&
                   !referenced.contains(p.lexically_normal().native());
        },
        "a corrected file no run kept");
}

std::expected<std::size_t, std::string> remove_killed_analysis_partials(AppState& state, std::string_view project_id) {
    auto dirs = state.temp_dirs_used(project_id);
    if (!dirs) return std::unexpected(dirs.error());
    const long self = static_cast<long>(::getpid());
    return remove_leftovers(
        *dirs,
        [&](const fs::path& p) {
            const auto pid = analysis_partial_pid(p.filename().native());
            return pid && *pid != self;
        },
        "a partial file a stopped analysis left");
}

}  // namespace quillet::jobs
