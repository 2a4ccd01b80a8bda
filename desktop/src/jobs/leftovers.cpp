#include "quillet/jobs/leftovers.hpp"

#include "quillet/database/db.hpp"
#include "quillet/path_text.hpp"

#include <spdlog/spdlog.h>

#include <set>
#include <system_error>
#include <vector>

namespace quillet::jobs {

namespace fs = std::filesystem;

std::expected<std::size_t, std::string> remove_unreferenced_drift_files(AppState& state, std::string_view project_id) {
    auto dirs = state.temp_dirs_used(project_id);
    if (!dirs) return std::unexpected(dirs.error());
    auto clips = db::clips(state.db(), project_id);
    if (!clips) return std::unexpected(clips.error());
    std::set<std::string> referenced;
    for (const auto& c : *clips)
        if (c.drift_audio_path) referenced.insert(fs::path(*c.drift_audio_path).lexically_normal().native());
    std::vector<fs::path> orphans;
    for (const auto& dir : *dirs) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().native();
            if (name.find(".drift") == std::string::npos || !name.ends_with(".wav")) continue;
            if (!referenced.contains(it->path().lexically_normal().native())) orphans.push_back(it->path());
        }
    }
    std::size_t removed = 0;
    for (const auto& p : orphans) {
        std::error_code ec;
        if (fs::remove(p, ec)) {
            spdlog::info("removed a corrected file no run kept: {}", path_text(p));
            ++removed;
        }
    }
    return removed;
}

}  // namespace quillet::jobs
