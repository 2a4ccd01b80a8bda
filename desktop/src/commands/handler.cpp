#include "quillet/commands/handler.hpp"

#include "commands/args.hpp"
#include "commands/import_paths.hpp"
#include "quillet/commands/import.hpp"
#include "quillet/commands/view.hpp"
#include "quillet/database/db.hpp"
#include "quillet/file_io.hpp"
#include "quillet/held_folder.hpp"
#include "quillet/jobs/analysis_files.hpp"
#include "quillet/jobs/cache.hpp"
#include "quillet/jobs/export.hpp"
#include "quillet/jobs/sync.hpp"
#include "quillet/log_file.hpp"
#include "quillet/path_text.hpp"
#include "quillet/records.hpp"
#include "quillet/state/install.hpp"
#include "quillet/state/tools.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <tuple>
#include <vector>

namespace quillet {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Answer = std::expected<ojson, std::string>;

namespace commands {

uint64_t dir_size(const fs::path& dir) {
    // Iterative, so a deeply nested folder cannot exhaust the stack; links are counted by their
    // own size and never followed.
    uint64_t total = 0;
    std::vector<fs::path> pending{dir};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code st_ec;
            const auto status = it->symlink_status(st_ec);
            if (st_ec) continue;
            if (fs::is_directory(status)) {
                pending.push_back(it->path());
                continue;
            }
            std::error_code size_ec;
            // file_size follows links; a link counts as the length of its target text.
            uint64_t size = 0;
            if (fs::is_symlink(status)) {
                auto target = fs::read_symlink(it->path(), size_ec);
                if (!size_ec) size = target.native().size();
            } else if (fs::is_regular_file(status)) {
                size = it->file_size(size_ec);
                if (size_ec) size = 0;
            }
            total += size;
        }
    }
    return total;
}

}  // namespace commands

namespace {

// A 32-bit float as the JSON number with its own shortest digits ("0.1", not the widened
// "0.10000000149011612"), so peaks travel as compactly as they were measured.
double json_float(float x) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, x);
    double d = x;
    std::from_chars(buf, res.ptr, d);
    return d;
}

// What one command needs: the state, the event sink, the job threads and the start lock.
struct Ctx {
    AppState& state;
    const std::shared_ptr<AppState>& shared_state;
    const std::shared_ptr<EventSink>& events;
    jobs::JobThreads& threads;
    std::mutex& start_mutex;
    const std::function<void()>& quit;
};

using commands::Args;
using Command = Answer (*)(Ctx&, const Args&);

// Reads one argument into `var`, or rejects the call with the argument's refusal.
#define READ_ARG(var, expr)                                                 \
    auto var##_read = (expr);                                               \
    if (!var##_read) return std::unexpected(std::move(var##_read.error())); \
    auto var = std::move(*var##_read)

template <class T>
Answer null_or_error(const std::expected<T, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    return ojson(nullptr);
}

// An id that names no row answers the catalogue's key, never success and never the database's
// own text; the project must also exist before its id reaches a path.
std::expected<void, std::string> must_exist(AppState& state, db::Table table, std::string_view id) {
    auto found = db::row_exists(state.db(), table, id);
    if (!found) return std::unexpected(found.error());
    if (*found) return {};
    switch (table) {
        case db::Table::Project:
            return std::unexpected(std::string("err.project_not_found"));
        case db::Table::Track:
            return std::unexpected(std::string("err.track_not_found"));
        case db::Table::Clip:
            return std::unexpected(std::string("err.clip_not_found"));
        case db::Table::Job:
            return std::unexpected(std::string("err.job_not_found"));
    }
    return {};
}

std::expected<void, std::string> check_project(AppState& state, std::string_view project_id) {
    return must_exist(state, db::Table::Project, project_id);
}

// Names and preference values are stored and shown whole: a cap in characters keeps a pasted
// or scripted megabyte out of the database and the window.
constexpr size_t max_text_chars = 1000;

std::expected<void, std::string> check_text(std::string_view text) {
    const auto chars = std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; });
    if (static_cast<size_t>(chars) > max_text_chars) return std::unexpected(std::string("err.text_too_long"));
    return {};
}

// Rejects the call with the check's key when the check fails.
#define CHECK(expr) \
    if (auto check_ = (expr); !check_) return std::unexpected(std::move(check_.error()))

Answer answer_view(AppState& state, std::string_view project_id) {
    auto v = view(state, project_id);
    if (!v) return std::unexpected(v.error());
    return to_json(*v);
}

Answer tool_status(AppState& state) {
    return to_json(
        ffmpeg_status_of(state.tools(), state.tools_source(), state.download_plan(), state.tool_search().probe_limit));
}

Answer project_new(Ctx& c, const Args&) {
    auto p = db::create_project(c.state.db());
    if (!p) return std::unexpected(p.error());
    return answer_view(c.state, p->id);
}

Answer project_get(Ctx& c, const Args& a) {
    READ_ARG(id, a.text("projectId"));
    CHECK(check_project(c.state, id));
    return answer_view(c.state, id);
}

Answer project_rename(Ctx& c, const Args& a) {
    READ_ARG(id, a.text("projectId"));
    READ_ARG(name, a.text("name"));
    CHECK(check_text(name));
    CHECK(check_project(c.state, id));
    return null_or_error(db::rename_project(c.state.db(), id, name));
}

Answer project_set_drift(Ctx& c, const Args& a) {
    READ_ARG(id, a.text("projectId"));
    READ_ARG(enabled, a.flag("enabled"));
    CHECK(check_project(c.state, id));
    return null_or_error(db::set_drift_correction(c.state.db(), id, enabled));
}

// Removes a project's temporary folder with what it holds, through descriptors alone (nothing
// renamed or linked at its path meanwhile leads the removal elsewhere); one that is not there is
// already removed.
std::expected<void, std::string> remove_temp_folder(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec)) && !ec) return {};
    auto failed = [&](const std::string& reason) {
        return std::unexpected(fmt::format("Could not remove the temporary files in {}: {}", path_text(dir), reason));
    };
    auto held = hold_temp_folder(dir);
    if (!held) return failed(held.error());
    if (const int err = held->empty_out()) return failed(std::error_code(err, std::generic_category()).message());
    // Only an empty folder can go, so a folder put at the name meanwhile loses nothing.
    if (held->is_at(dir)) ::rmdir(dir.c_str());
    return {};
}

Answer project_close(Ctx& c, const Args& a) {
    READ_ARG(id, a.text("projectId"));
    READ_ARG(delete_temp, a.flag("deleteTemp"));
    CHECK(check_project(c.state, id));
    if (!delete_temp) return ojson(nullptr);
    // A live job still writes into the folder; deleting it under the job would fail the job
    // with confusing file errors and leave half-recorded rows.
    auto live = c.state.settle_jobs(id);
    if (!live) return std::unexpected(live.error());
    if (*live > 0) return std::unexpected(std::string("err.job_running"));
    // A folder refused (a link in place of the program's) or not emptied keeps the rows of its
    // files, and the caller is told: forgetting them would leave them there for good.
    auto dirs = c.state.temp_dirs_used(id);
    if (!dirs) return std::unexpected(dirs.error());
    for (const auto& dir : *dirs)
        if (auto removed = remove_temp_folder(dir); !removed) return std::unexpected(removed.error());
    return null_or_error(db::delete_temp_files(c.state.db(), id));
}

Answer track_update(Ctx& c, const Args& a) {
    READ_ARG(id, a.text("trackId"));
    READ_ARG(patch, a.patch("patch"));
    if (patch.name) CHECK(check_text(*patch.name));
    CHECK(must_exist(c.state, db::Table::Track, id));
    // The database operation clamps the volume to 0..1.
    return null_or_error(db::update_track(c.state.db(), id, patch));
}

// A sync stores every clip it read in one transaction, and an export records the corrected
// files it makes again: a clip or track removed under either would fail it with the database's
// own words. Under the start lock, so that no job starts between check and removal.
std::expected<void, std::string> refuse_during_job(Ctx& c, std::string_view clip_or_track_id) {
    auto live = c.state.writing_job_over(clip_or_track_id);
    if (!live) return std::unexpected(live.error());
    if (*live == jobs::kind_export) return std::unexpected(std::string("err.export_running"));
    if (*live) return std::unexpected(std::string("err.sync_running"));
    return {};
}

Answer track_remove(Ctx& c, const Args& a) {
    READ_ARG(id, a.text("trackId"));
    CHECK(must_exist(c.state, db::Table::Track, id));
    std::lock_guard lock(c.start_mutex);
    if (auto ok = refuse_during_job(c, id); !ok) return std::unexpected(ok.error());
    return null_or_error(db::delete_track(c.state.db(), id));
}

Answer clip_remove(Ctx& c, const Args& a) {
    READ_ARG(id, a.text("clipId"));
    CHECK(must_exist(c.state, db::Table::Clip, id));
    std::lock_guard lock(c.start_mutex);
    if (auto ok = refuse_during_job(c, id); !ok) return std::unexpected(ok.error());
    return null_or_error(db::delete_clip(c.state.db(), id));
}

Answer clip_peaks(Ctx& c, const Args& a) {
    READ_ARG(project_id, a.text("projectId"));
    READ_ARG(clip_id, a.text("clipId"));
    CHECK(check_project(c.state, project_id));
    // Only a canonical id of a clip of this project may name a file in its folder.
    auto file = c.state.clip_temp_file(project_id, clip_id, ".peaks");
    if (!file) return std::unexpected(file.error());
    // The peaks lie beside the features where the analysis recorded them (the temporary folder
    // may have moved since), at the length and checksum it recorded: a clip not analysed, or
    // whose file is damaged, has none until its analysis is made again.
    auto recorded = db::analysis_records(c.state.db(), project_id);
    if (!recorded) return std::unexpected(recorded.error());
    const auto record = std::ranges::find(*recorded, clip_id, &db::AnalysisRecord::clip_id);
    std::vector<float> peaks;
    if (record != recorded->end()) peaks = jobs::read_analysis_peaks(*record).value_or(std::vector<float>{});
    ojson out = ojson::array();
    for (float v : peaks) out.push_back(json_float(v));
    return out;
}

Answer media_add(Ctx& c, const Args& a) {
    READ_ARG(project_id, a.text("projectId"));
    READ_ARG(paths, a.texts("paths"));
    READ_ARG(target_track, a.optional_text("targetTrack"));
    READ_ARG(one_source, a.flag("oneSource"));
    READ_ARG(default_name, a.optional_text("defaultName"));
    READ_ARG(include_proxies, a.flag("includeProxies"));
    CHECK(check_paths(paths));
    if (default_name) CHECK(check_text(*default_name));
    CHECK(check_project(c.state, project_id));
    auto v = quillet::media_add(c.shared_state, c.events, c.threads, project_id, paths, one_source, target_track,
                                default_name, include_proxies);
    if (!v) return std::unexpected(v.error());
    return to_json(*v);
}

Answer media_proxy_count(Ctx&, const Args& a) {
    READ_ARG(paths, a.texts("paths"));
    CHECK(check_paths(paths));
    return ojson(count_proxies(paths));
}

// The shared part of sync_start and export_start: no other job of the project may be live.
// Runs under the start lock, so that of two racing starts the second always sees the first.
std::expected<jobs::JobContext, std::string> create_exclusive_job(Ctx& c, std::string_view project_id,
                                                                  std::string_view kind, std::string_view params) {
    auto live = c.state.settle_jobs(project_id);
    if (!live) return std::unexpected(live.error());
    if (*live > 0) return std::unexpected(std::string("err.job_running"));
    return jobs::create_job(c.shared_state, c.events, project_id, kind, params);
}

Answer sync_start(Ctx& c, const Args& a) {
    READ_ARG(project_id, a.text("projectId"));
    READ_ARG(drift, a.flag("driftCorrection"));
    CHECK(check_project(c.state, project_id));
    ojson params;
    params["drift_correction"] = drift;
    std::lock_guard lock(c.start_mutex);
    auto ctx = create_exclusive_job(c, project_id, jobs::kind_sync, params.dump());
    if (!ctx) return std::unexpected(ctx.error());
    std::string id = ctx->job_id;
    jobs::run_sync_job(c.threads, std::move(*ctx), drift);
    return ojson(id);
}

Answer export_start(Ctx& c, const Args& a) {
    READ_ARG(project_id, a.text("projectId"));
    READ_ARG(format, a.text("format"));
    READ_ARG(options, a.options("options"));
    if (!jobs::is_export_format(format)) return std::unexpected(fmt::format("Unknown export format: {}", format));
    if (options.output_dir) CHECK(check_path(*options.output_dir));
    CHECK(check_project(c.state, project_id));
    std::lock_guard lock(c.start_mutex);
    auto ctx = create_exclusive_job(c, project_id, jobs::kind_export, export_options_json(options));
    if (!ctx) return std::unexpected(ctx.error());
    std::string id = ctx->job_id;
    jobs::run_export_job(c.threads, std::move(*ctx), std::move(format), std::move(options));
    return ojson(id);
}

Answer sync_reset(Ctx& c, const Args& a) {
    READ_ARG(id, a.text("projectId"));
    CHECK(check_project(c.state, id));
    return null_or_error(db::reset_sync(c.state.db(), id));
}

Answer job_cancel(Ctx& c, const Args& a) {
    READ_ARG(id, a.text("jobId"));
    const bool live = c.state.cancel_job(id);
    // A live import has no row; any other id must name a job, finished or not.
    if (!live) CHECK(must_exist(c.state, db::Table::Job, id));
    if (auto r = db::request_cancel(c.state.db(), id); !r) return std::unexpected(r.error());
    return ojson(live);
}

Answer export_history(Ctx& c, const Args& a) {
    READ_ARG(id, a.text("projectId"));
    CHECK(check_project(c.state, id));
    auto rows = db::exports(c.state.db(), id);
    if (!rows) return std::unexpected(rows.error());
    return ojson(*rows);
}

Answer export_clear(Ctx& c, const Args& a) {
    READ_ARG(id, a.text("projectId"));
    CHECK(check_project(c.state, id));
    return null_or_error(db::clear_exports(c.state.db(), id));
}

Answer exports_dir(Ctx& c, const Args&) {
    return ojson(path_text(c.state.exports_dir()));
}

Answer prefs_get(Ctx& c, const Args&) {
    auto prefs = db::prefs(c.state.db());
    if (!prefs) return std::unexpected(prefs.error());
    // A plain object keeps its keys sorted, which is the order the answer promises.
    return ojson(*prefs);
}

Answer prefs_set(Ctx& c, const Args& a) {
    READ_ARG(key, a.text("key"));
    READ_ARG(value, a.text("value"));
    CHECK(check_text(key));
    CHECK(check_text(value));
    CHECK(check_path(value));  // values such as temp_location_path and ffmpeg_path are paths
    return null_or_error(db::put_pref(c.state.db(), key, value));
}

Answer temp_size(Ctx& c, const Args& a) {
    READ_ARG(id, a.text("projectId"));
    CHECK(check_project(c.state, id));
    auto dirs = c.state.temp_dirs_used(id);
    if (!dirs) return std::unexpected(dirs.error());
    uint64_t total = 0;
    for (const auto& dir : *dirs) total += commands::dir_size(dir);
    return ojson(total);
}

Answer cache_info(Ctx& c, const Args&) {
    CacheInfo info;
    info.path = c.state.analysis_cache_dir();
    std::tie(info.entries, info.bytes) = cache::stats(info.path);
    return to_json(info);
}

Answer cache_clear(Ctx& c, const Args&) {
    return null_or_error(cache::clear(c.state.analysis_cache_dir()));
}

Answer ffmpeg_status(Ctx& c, const Args&) {
    return tool_status(c.state);
}

Answer ffmpeg_auto(Ctx& c, const Args&) {
    if (auto r = c.state.set_pref("ffmpeg_path", std::nullopt); !r) return std::unexpected(r.error());
    c.state.refresh_tools();
    return tool_status(c.state);
}

Answer ffmpeg_set_path(Ctx& c, const Args& a) {
    READ_ARG(path, a.text("path"));
    CHECK(check_path(path));
    if (path.empty() || !probe_version(path, c.state.tool_search().probe_limit))
        return std::unexpected(std::string("ff.invalid"));
    if (auto r = c.state.set_pref("ffmpeg_path", path); !r) return std::unexpected(r.error());
    c.state.refresh_tools();
    return tool_status(c.state);
}

Answer ffmpeg_remove(Ctx& c, const Args&) {
    if (auto r = remove_managed_ffmpeg(c.state.data_dir()); !r) return std::unexpected(r.error());
    c.state.refresh_tools();
    return tool_status(c.state);
}

Answer ffmpeg_install(Ctx& c, const Args&) {
    std::string id = new_id();
    c.threads.start([state = c.shared_state, events = c.events, id] { install_ffmpeg_task(*state, *events, id); });
    return ojson(id);
}

Answer app_info(Ctx& c, const Args&) {
    AppInfo info;
    info.app_dir = c.state.data_dir();
    info.ffmpeg = c.state.tools().ffmpeg;
    return to_json(info);
}

Answer app_quit(Ctx& c, const Args&) {
    if (!c.quit) {
        // No event loop to leave: end at once, without running destructors under live threads.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    c.quit();
    return ojson(nullptr);
}

#undef CHECK
#undef READ_ARG

struct Entry {
    std::string_view name;
    Command run;
};

// Every command, once: adding one is a row here (and its entry in the page's contract).
constexpr auto command_table = std::to_array<Entry>({
    {"app_info", app_info},
    {"app_quit", app_quit},
    {"media_add", media_add},
    {"media_proxy_count", media_proxy_count},
    {"prefs_get", prefs_get},
    {"prefs_set", prefs_set},
    {"temp_size", temp_size},
    {"cache_info", cache_info},
    {"cache_clear", cache_clear},
    {"clip_peaks", clip_peaks},
    {"sync_start", sync_start},
    {"sync_reset", sync_reset},
    {"job_cancel", job_cancel},
    {"export_start", export_start},
    {"export_history", export_history},
    {"export_clear", export_clear},
    {"exports_dir", exports_dir},
    {"project_new", project_new},
    {"project_get", project_get},
    {"project_rename", project_rename},
    {"project_set_drift", project_set_drift},
    {"project_close", project_close},
    {"track_update", track_update},
    {"track_remove", track_remove},
    {"clip_remove", clip_remove},
    {"ffmpeg_status", ffmpeg_status},
    {"ffmpeg_auto", ffmpeg_auto},
    {"ffmpeg_set_path", ffmpeg_set_path},
    {"ffmpeg_install", ffmpeg_install},
    {"ffmpeg_remove", ffmpeg_remove},
});

}  // namespace

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    for (const auto& e : command_table) names.push_back(e.name);
    return names;
}

CommandHandler::CommandHandler(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events,
                               std::function<void()> quit)
    : state_(std::move(state)), events_(std::move(events)), quit_(std::move(quit)) {}

CommandHandler::~CommandHandler() {
    threads_.join_all();
}

std::expected<nlohmann::ordered_json, std::string> CommandHandler::dispatch(std::string_view name,
                                                                            const nlohmann::json& args) {
    const Entry* entry = nullptr;
    for (const auto& e : command_table)
        if (e.name == name) entry = &e;
    if (entry == nullptr) return std::unexpected(fmt::format("Command {} not found", name));
    if (!state_ || !events_)
        return std::unexpected(fmt::format("the application state is not ready for command {}", name));
    try {
        Ctx ctx{*state_, state_, events_, threads_, start_mutex_, quit_};
        return entry->run(ctx, Args(name, args));
    } catch (...) {
        // A command runs on the shell's worker thread: a failure must come back as a refusal.
        const std::string message = panic_message(std::current_exception());
        spdlog::error("command {} failed unexpectedly: {}", name, message);
        return std::unexpected(std::string(jobs::err_internal));
    }
}

void CommandHandler::wait_for_jobs() {
    threads_.join_all();
}

}  // namespace quillet
