#include "quillet/state/state.hpp"

#include "quillet/database/db.hpp"
#include "quillet/held_folder.hpp"
#include "quillet/path_text.hpp"
#include "quillet/state/paths.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace quillet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view fail_leftover_jobs_sql =
    "UPDATE job SET status='failed', error='err.interrupted', "
    "finished_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE status IN ('queued','running')";
// The status condition keeps a job that finished between the listing and this update from
// being turned from its final status into 'failed'.
constexpr std::string_view fail_one_job_sql =
    "UPDATE job SET status='failed', error='err.interrupted', "
    "finished_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id=?1 AND status IN ('queued','running')";

// Runs a single-row query under the caller's lock: true when a row came back.
template <class... Args>
sql::Result<bool> has_row(sql::Connection& c, std::string_view query, const Args&... args) {
    auto st = c.prepare(query);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b.error()));
    return st->step();
}

// The texts of the first column of every row of a query, under the caller's lock.
template <class... Args>
sql::Result<std::vector<std::string>> first_column_texts(sql::Connection& c, std::string_view query,
                                                         const Args&... args) {
    auto st = c.prepare(query);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b.error()));
    std::vector<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return out;
        auto text = st->text(0);
        if (!text) return std::unexpected(std::move(text.error()));
        out.push_back(std::move(*text));
    }
}

}  // namespace

StateOptions state_options(const UserDirs& dirs) {
    StateOptions options;
    options.documents_dir = dirs.documents;
    options.cache_dir = dirs.cache;
    options.outbox_dir = outbox_folder(dirs);
    return options;
}

AppState::AppState(fs::path data_dir, Db db, StateOptions options)
    : data_dir_(std::move(data_dir)), options_(std::move(options)), db_(std::move(db)) {}

std::expected<std::shared_ptr<AppState>, std::string> AppState::create(const fs::path& data_dir, StateOptions options) {
    // Before anything is read: the left-over jobs failed below may be another process's live ones.
    auto lock = lock_data_dir(data_dir);
    if (!lock) return std::unexpected(lock.error());
    auto db = Db::open(data_dir / "app.db");
    if (!db) return std::unexpected(db.error().text());
    // What the jobs killed with the last run left is cleaned up once the state is made.
    auto interrupted = first_column_texts(db->connection(),
                                          "SELECT DISTINCT project_id FROM job WHERE status IN ('queued','running')");
    if (!interrupted) return std::unexpected(interrupted.error().text());
    if (auto r = db->connection().execute(fail_leftover_jobs_sql); !r) return std::unexpected(r.error().text());
    std::shared_ptr<AppState> state(new AppState(data_dir, std::move(*db), std::move(options)));
    state->interrupted_projects_ = std::move(*interrupted);
    state->instance_lock_ = std::move(*lock);
    state->located_ = false;
    // spdlog's registry is made on first use inside its own (uninstrumented) library; making it
    // here, before the search thread starts, orders it before that thread's first log line.
    (void)spdlog::default_logger_raw();
    AppState* s = state.get();
    auto search = [s] {
        try {
            s->locate_now();
        } catch (const std::exception& e) {
            spdlog::error("ffmpeg: the search failed: {}", e.what());
        } catch (...) {
            spdlog::error("ffmpeg: the search failed");
        }
        std::lock_guard lock(s->located_mutex_);
        s->located_ = true;
        s->located_changed_.notify_all();
    };
    try {
        state->first_search_ = std::thread(search);
    } catch (const std::system_error&) {
        search();  // no thread to spare: search now
    }
    return state;
}

AppState::~AppState() {
    if (first_search_.joinable()) first_search_.join();
}

void AppState::wait_for_tools() const {
    std::unique_lock lock(located_mutex_);
    located_changed_.wait(lock, [&] { return located_; });
}

std::optional<std::string> AppState::pref(std::string_view key) {
    std::lock_guard lock(db_mutex_);
    auto st = db_.connection().prepare("SELECT value FROM preference WHERE key=?1");
    if (!st || !st->bind(1, key)) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    auto v = st->text(0);
    if (!v) return std::nullopt;
    return std::move(*v);
}

std::expected<void, std::string> AppState::set_pref(std::string_view key, const std::optional<std::string>& value) {
    std::lock_guard lock(db_mutex_);
    auto r = value
                 ? db_.connection().execute("INSERT OR REPLACE INTO preference(key,value) VALUES (?1,?2)", key, *value)
                 : db_.connection().execute("DELETE FROM preference WHERE key=?1", key);
    if (!r) return std::unexpected(r.error().text());
    return {};
}

std::expected<void, std::string> AppState::check_project(std::string_view project_id) {
    // Ids end up as folder names: anything but a canonical id of a stored project could name
    // "..", an absolute path or a stranger's folder.
    if (!is_row_id(project_id)) return std::unexpected(std::string("invalid project id"));
    std::lock_guard lock(db_mutex_);
    auto found = has_row(db_.connection(), "SELECT 1 FROM project WHERE id=?1", project_id);
    if (!found) return std::unexpected(found.error().text());
    if (!*found) return std::unexpected(std::string("invalid project id"));
    return {};
}

std::expected<AppState::TempPlace, std::string> AppState::temp_place(std::string_view project_id) {
    if (auto ok = check_project(project_id); !ok) return std::unexpected(ok.error());

    const std::string mode = pref("temp_location_mode").value_or("system");
    const std::optional<std::string> custom = pref("temp_location_path");
    fs::path base = data_dir_ / "synctemp";
    bool own_base = true;
    if (mode == "folder" && custom && !custom->empty()) {
        base = *custom;
        own_base = false;
    } else if (mode == "next_to_media") {
        std::optional<std::string> first_clip;
        {
            std::lock_guard lock(db_mutex_);
            auto st = db_.connection().prepare(
                "SELECT cl.file_path FROM clip cl JOIN track t ON t.id=cl.track_id WHERE t.project_id=?1 "
                "ORDER BY t.sort_order, cl.sort_order LIMIT 1");
            if (!st) return std::unexpected(st.error().text());
            if (auto b = st->bind(1, project_id); !b) return std::unexpected(b.error().text());
            auto row = st->step();
            if (!row) return std::unexpected(row.error().text());
            if (*row) {
                auto path = st->text(0);
                if (!path) return std::unexpected(path.error().text());
                first_clip = std::move(*path);
            }
        }
        if (first_clip) {
            const fs::path parent = fs::path(*first_clip).parent_path();
            if (!parent.empty()) base = parent / "synctemp";
        }
    }

    return TempPlace{base / std::string(project_id), own_base};
}

std::expected<fs::path, std::string> AppState::temp_dir_path(std::string_view project_id) {
    auto place = temp_place(project_id);
    if (!place) return std::unexpected(place.error());
    return place->folder;
}

namespace {

// Why a folder the program names could not be opened: a link there (to a folder of the user's,
// put there by anyone who may write beside the media) would lead every write and clean-up of
// the project into it.
std::string refusal(const fs::path& folder, int err) {
    if (file_io::is_link_refusal(folder, err)) return fmt::format("{} is a link, not a folder", path_text(folder));
    return std::error_code(err, std::generic_category()).message();
}

}  // namespace

std::expected<file_io::HeldFolder, std::string> hold_temp_folder(const fs::path& folder) {
    // The folders the program names ("synctemp" and the project's own) are opened one at a time
    // from the one above, never through a link; what lies above them is the user's choice.
    const bool in_synctemp = folder.parent_path().filename() == "synctemp";
    const fs::path chosen = in_synctemp ? folder.parent_path().parent_path() : folder.parent_path();
    auto held = file_io::HeldFolder::open(chosen, true);
    if (!held) return std::unexpected(refusal(chosen, held.error()));
    if (in_synctemp) {
        held = held->open_in("synctemp");
        if (!held) return std::unexpected(refusal(folder.parent_path(), held.error()));
    }
    held = held->open_in(path_text(folder.filename()));
    if (!held) return std::unexpected(refusal(folder, held.error()));
    return std::move(*held);
}

std::expected<file_io::HeldFolder, std::string> AppState::hold_temp_dir(std::string_view project_id) {
    auto place = temp_place(project_id);
    if (!place) return std::unexpected(place.error());
    const fs::path& folder = place->folder;
    auto failed = [&](const std::string& reason) {
        return std::unexpected(fmt::format("Could not create the temp folder {}: {}", path_text(folder), reason));
    };
    // The folders the program names ("synctemp" and the project's own) are made one at a time,
    // each in the one held above it, and held themselves: what lies above them is the user's
    // choice, links and all.
    const fs::path chosen = place->own_base ? folder.parent_path().parent_path() : folder.parent_path();
    std::error_code ec;
    fs::create_directories(chosen, ec);
    if (ec) return failed(ec.message());
    auto held = file_io::HeldFolder::open(chosen, true);
    if (!held) return failed(refusal(chosen, held.error()));
    if (place->own_base) {
        held = held->make_in("synctemp", 0777);
        if (!held) return failed(refusal(folder.parent_path(), held.error()));
    }
    held = held->make_in(std::string(project_id), 0777);
    if (!held) return failed(refusal(folder, held.error()));

    {
        std::lock_guard lock(db_mutex_);
        (void)db_.connection().execute("UPDATE project SET temp_dir=?2 WHERE id=?1", project_id, path_text(folder));
    }
    return std::move(*held);
}

std::expected<fs::path, std::string> AppState::temp_dir_for(std::string_view project_id) {
    auto held = hold_temp_dir(project_id);
    if (!held) return std::unexpected(held.error());
    return held->shown();
}

namespace {

// `current` (the folder the preferences name now), then the folders of the project's recorded
// analysis and corrected-audio files.
std::expected<std::vector<fs::path>, std::string> temp_dirs_with(AppState& state, std::string_view project_id,
                                                                 const fs::path& current) {
    std::vector<fs::path> dirs{current};
    auto add = [&](const fs::path& file) {
        const fs::path dir = file.parent_path();
        // Only folders made for this project: a recorded path never leads a clean-up elsewhere.
        if (dir.filename() != fs::path(std::string(project_id)) || !dir.is_absolute()) return;
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    };
    auto features = db::features_paths(state.db(), project_id);
    if (!features) return std::unexpected(features.error());
    for (const auto& [id, path] : *features) add(fs::path(path));
    auto clips = db::clips(state.db(), project_id);
    if (!clips) return std::unexpected(clips.error());
    for (const auto& c : *clips)
        if (c.drift_audio_path) add(fs::path(*c.drift_audio_path));
    return dirs;
}

}  // namespace

std::expected<std::vector<fs::path>, std::string> AppState::temp_dirs_used(std::string_view project_id) {
    auto current = temp_dir_for(project_id);
    if (!current) return std::unexpected(current.error());
    return temp_dirs_with(*this, project_id, *current);
}

std::expected<std::vector<file_io::HeldFolder>, std::string> AppState::temp_dirs_present(std::string_view project_id) {
    auto current = temp_dir_path(project_id);
    if (!current) return std::unexpected(current.error());
    auto dirs = temp_dirs_with(*this, project_id, *current);
    if (!dirs) return std::unexpected(dirs.error());
    std::vector<file_io::HeldFolder> held;
    for (const auto& d : *dirs)
        if (auto h = hold_temp_folder(d)) held.push_back(std::move(*h));
    return held;
}

std::expected<fs::path, std::string> AppState::clip_temp_file(std::string_view project_id, std::string_view clip_id,
                                                              std::string_view suffix) {
    if (!is_row_id(clip_id)) return std::unexpected(std::string("invalid clip id"));
    {
        std::lock_guard lock(db_mutex_);
        auto found =
            has_row(db_.connection(),
                    "SELECT 1 FROM clip cl JOIN track t ON t.id=cl.track_id WHERE cl.id=?1 AND t.project_id=?2",
                    clip_id, project_id);
        if (!found) return std::unexpected(found.error().text());
        if (!*found) return std::unexpected(std::string("invalid clip id"));
    }
    auto dir = temp_dir_for(project_id);
    if (!dir) return std::unexpected(dir.error());
    return *dir / (std::string(clip_id) + std::string(suffix));
}

fs::path AppState::exports_dir() const {
    return options_.documents_dir.value_or(data_dir_) / "Quillet" / "Exports";
}

fs::path AppState::analysis_cache_dir() const {
    return options_.cache_dir.value_or(data_dir_) / "Quillet" / "analysis";
}

media::Tools AppState::tools() const {
    wait_for_tools();
    std::shared_lock lock(tools_mutex_);
    return tools_.paths();
}

ToolSource AppState::tools_source() const {
    wait_for_tools();
    std::shared_lock lock(tools_mutex_);
    return tools_.source;
}

Tools AppState::tool_set() const {
    wait_for_tools();
    std::shared_lock lock(tools_mutex_);
    return tools_;
}

void AppState::refresh_tools() {
    wait_for_tools();  // a later search must not be overwritten by the first one
    locate_now();
}

void AppState::locate_now() {
    // The candidates run outside every lock; only the swap is guarded.
    Tools found = locate_tools(data_dir_, pref("ffmpeg_path"), options_.tool_search);
    if (found.ffmpeg)
        spdlog::info("ffmpeg: {} ({})", path_text(*found.ffmpeg), log_name(found.source));
    else
        spdlog::info("ffmpeg: not installed (native readers only)");
    std::unique_lock lock(tools_mutex_);
    tools_ = std::move(found);
}

std::optional<DownloadPlan> AppState::download_plan() const {
    return quillet::download_plan(options_.download_base_url);
}

CancelFlag AppState::register_job(const std::string& job_id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(jobs_mutex_);
    jobs_.insert_or_assign(job_id, LiveJob{flag});
    return flag;
}

bool AppState::cancel_job(std::string_view job_id) {
    std::lock_guard lock(jobs_mutex_);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end() || it->second.sealed) return false;
    it->second.cancel->store(true, std::memory_order_relaxed);
    return true;
}

bool AppState::seal_job(std::string_view job_id, const CancelFlag& cancel) {
    // Under the registry's lock a cancel either came first (and is obeyed) or finds the job sealed.
    std::lock_guard lock(jobs_mutex_);
    const auto it = jobs_.find(job_id);
    const bool live = it != jobs_.end();
    if ((cancel && cancel->load(std::memory_order_relaxed)) ||
        (live && it->second.cancel->load(std::memory_order_relaxed)))
        return false;
    if (live) it->second.sealed = true;
    return true;
}

void AppState::job_finished(std::string_view job_id) {
    std::lock_guard lock(jobs_mutex_);
    if (auto it = jobs_.find(job_id); it != jobs_.end()) jobs_.erase(it);
}

std::expected<int64_t, std::string> AppState::settle_jobs(std::string_view project_id) {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(db_mutex_);
        auto found = first_column_texts(
            db_.connection(), "SELECT id FROM job WHERE project_id=?1 AND status IN ('queued','running')", project_id);
        if (!found) return std::unexpected(found.error().text());
        ids = std::move(*found);
    }
    std::lock_guard registry(jobs_mutex_);
    int64_t live = 0;
    for (const auto& id : ids) {
        if (jobs_.contains(id)) {
            ++live;
            continue;
        }
        std::lock_guard lock(db_mutex_);
        if (auto r = db_.connection().execute(fail_one_job_sql, id); !r) return std::unexpected(r.error().text());
    }
    return live;
}

std::expected<std::optional<std::string>, std::string> AppState::writing_job_over(std::string_view clip_or_track_id) {
    std::vector<std::string> live;  // "{kind} {id}" of each job row not finished
    {
        std::lock_guard lock(db_mutex_);
        auto found = first_column_texts(
            db_.connection(),
            "SELECT kind || ' ' || id FROM job WHERE kind IN ('sync','export') AND status IN ('queued','running') "
            "AND project_id IN (SELECT project_id FROM track WHERE id=?1 UNION "
            "SELECT t.project_id FROM clip cl JOIN track t ON t.id=cl.track_id WHERE cl.id=?1)",
            clip_or_track_id);
        if (!found) return std::unexpected(found.error().text());
        live = std::move(*found);
    }
    std::lock_guard registry(jobs_mutex_);
    for (const auto& row : live) {
        const auto space = row.find(' ');
        if (jobs_.contains(row.substr(space + 1))) return row.substr(0, space);
    }
    return std::nullopt;
}

std::expected<NewJob, std::string> AppState::create_job(std::string_view project_id, std::string_view kind,
                                                        std::string_view params_json) {
    NewJob job;
    job.id = new_id();
    job.cancel = register_job(job.id);
    if (auto r = db::insert_job(db(), job.id, project_id, kind, params_json); !r) {
        job_finished(job.id);
        return std::unexpected(r.error());
    }
    return job;
}

}  // namespace quillet
