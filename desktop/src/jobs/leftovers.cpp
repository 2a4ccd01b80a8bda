#include "quillet/jobs/leftovers.hpp"

#include "quillet/database/db.hpp"
#include "quillet/held_folder.hpp"
#include "quillet/path_text.hpp"

#include <spdlog/spdlog.h>

#include <sys/stat.h>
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

// Removes the files of the held folders that `leftover` picks by name, each removal logged with
// `what`; gives how many were removed. Folders that cannot be listed are skipped.
std::size_t remove_leftovers(const std::vector<file_io::HeldFolder>& dirs,
                             const std::function<bool(const file_io::HeldFolder&, const std::string&)>& leftover,
                             std::string_view what) {
    std::size_t removed = 0;
    for (const auto& dir : dirs) {
        for (const auto& name : dir.names()) {
            if (!leftover(dir, name)) continue;
            // A decoded copy's private folder goes with what it holds; anything else, a link too, is
            // removed by its name alone.
            const auto st = dir.stat_of(name);
            const auto id = dir.identity_of(name);
            if (!st || !id) continue;
            int err = 0;
            if (S_ISDIR(st->st_mode)) {
                if (name.find(".wav.decoded.wav-") == std::string::npos) continue;
                auto inner = dir.open_in(name);
                err = !inner ? inner.error() : !inner->identity().same_as(*id) ? ESTALE : inner->empty_out();
            }
            if (err == 0) err = dir.remove_if_same(name, *id);
            if (err == 0) {
                spdlog::info("removed {}: {}", what, path_text(dir.shown_at(name)));
                ++removed;
            }
        }
    }
    return removed;
}

// The process id of "{pid}-{n}", both plain decimal numbers; none for any other text.
std::optional<long> pid_of_suffix(std::string_view rest) {
    const auto digits = [](std::string_view t) {
        return !t.empty() && t.size() <= 18 &&
               std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || !digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1)))
        return std::nullopt;
    return std::stol(std::string(rest.substr(0, dash)));
}

// The process id of a partial analysis file's name "{id}.{ext}.tmp{pid}-{n}", for the extensions
// the analysis writes; none for any other name.
std::optional<long> analysis_partial_pid(std::string_view name) {
    static constexpr std::string_view written[] = {".pcm8k.tmp", ".feat.tmp", ".peaks.tmp", ".rms.tmp"};
    for (const std::string_view ext : written) {
        const auto at = name.rfind(ext);
        if (at == std::string_view::npos) continue;
        return pid_of_suffix(name.substr(at + ext.size()));
    }
    return std::nullopt;
}

// The process id of a corrected file's partial name "{name}.drift{...}.part{pid}-{n}.wav", or of
// the private folder of the decoded copy beside it (that name followed by ".decoded.wav-XXXXXX";
// an earlier version's decoded file ends at ".decoded.wav"); none for any other name.
std::optional<long> corrected_partial_pid(std::string_view name) {
    if (name.find(".drift") == std::string_view::npos) return std::nullopt;
    if (const auto at = name.rfind(".wav.decoded.wav"); at != std::string_view::npos) name = name.substr(0, at + 4);
    if (!name.ends_with(".wav")) return std::nullopt;
    name.remove_suffix(4);
    const auto at = name.rfind(".part");
    if (at == std::string_view::npos) return std::nullopt;
    return pid_of_suffix(name.substr(at + 5));
}

// The ids of the project's clips: the program names every file it makes for a clip "{clip id}."
// followed by its own ending, so a name that starts otherwise was never the program's, whatever
// it ends with.
std::expected<std::set<std::string, std::less<>>, std::string> clip_ids(AppState& state, std::string_view project_id) {
    auto clips = db::clips(state.db(), project_id);
    if (!clips) return std::unexpected(clips.error());
    std::set<std::string, std::less<>> ids;
    for (const auto& c : *clips) ids.insert(c.id);
    return ids;
}

// Whether the name starts with the id of one of `ids` and a dot.
bool named_for_a_clip(std::string_view name, const std::set<std::string, std::less<>>& ids) {
    const auto dot = name.find('.');
    return dot != std::string_view::npos && ids.contains(name.substr(0, dot));
}

// Whether the name is one a sync gives a clip's corrected file: "{clip id}.drift.wav", or with
// hexadecimal digits between ".drift." and ".wav".
bool corrected_file_name(std::string_view name, const std::set<std::string, std::less<>>& ids) {
    if (!named_for_a_clip(name, ids) || !name.ends_with(".wav")) return false;
    std::string_view rest = name.substr(name.find('.'));
    rest.remove_suffix(4);
    if (rest == ".drift") return true;
    if (!rest.starts_with(".drift.") || rest.size() == 7) return false;
    return std::all_of(rest.begin() + 7, rest.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Removes the partial files of the project's temporary folders, named for one of its clips, whose
// names `pid_of` reads another process's id from: this process's own are being written.
std::expected<std::size_t, std::string> remove_killed_partials(AppState& state, std::string_view project_id,
                                                               std::optional<long> (*pid_of)(std::string_view),
                                                               std::string_view what) {
    auto dirs = state.temp_dirs_present(project_id);
    if (!dirs) return std::unexpected(dirs.error());
    auto ids = clip_ids(state, project_id);
    if (!ids) return std::unexpected(ids.error());
    const long self = static_cast<long>(::getpid());
    return remove_leftovers(
        *dirs,
        [&](const file_io::HeldFolder&, const std::string& name) {
            const auto pid = pid_of(name);
            return pid && *pid != self && named_for_a_clip(name, *ids);
        },
        what);
}

}  // namespace

std::expected<std::size_t, std::string> remove_unreferenced_drift_files(AppState& state, std::string_view project_id) {
    auto dirs = state.temp_dirs_present(project_id);
    if (!dirs) return std::unexpected(dirs.error());
    auto clips = db::clips(state.db(), project_id);
    if (!clips) return std::unexpected(clips.error());
    std::set<std::string> referenced;
    std::set<std::string, std::less<>> ids;
    for (const auto& c : *clips) {
        ids.insert(c.id);
        if (c.drift_audio_path) referenced.insert(fs::path(*c.drift_audio_path).lexically_normal().native());
    }
    return remove_leftovers(
        *dirs,
        [&](const file_io::HeldFolder& dir, const std::string& name) {
            return corrected_file_name(name, ids) &&
                   !referenced.contains(dir.shown_at(name).lexically_normal().native());
        },
        "a corrected file no run kept");
}

std::expected<std::size_t, std::string> remove_killed_analysis_partials(AppState& state, std::string_view project_id) {
    return remove_killed_partials(state, project_id, analysis_partial_pid, "a partial file a stopped analysis left");
}

std::expected<std::size_t, std::string> remove_killed_corrected_partials(AppState& state, std::string_view project_id) {
    return remove_killed_partials(state, project_id, corrected_partial_pid,
                                  "a partial corrected file a stopped job left");
}

void remove_what_killed_jobs_left(AppState& state) {
    for (const auto& project : state.interrupted_projects()) {
        // A project whose folders cannot be looked at now is cleaned up by its next job.
        for (auto* remove : {remove_killed_analysis_partials, remove_killed_corrected_partials})
            if (auto r = remove(state, project); !r) spdlog::warn("left-over files of {}: {}", project, r.error());
    }
}

}  // namespace quillet::jobs
