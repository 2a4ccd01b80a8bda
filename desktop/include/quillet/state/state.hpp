// The one application state shared by the shell, every command and every job: the data folder,
// the database with the mutex that serialises its use, the located ffmpeg/ffprobe behind a
// read/write lock, and the registry of live jobs with their cancel flags behind a mutex. Where
// the registry and the database are both needed, the registry lock is taken first. Errors are
// returned as display texts.
#pragma once

#include "quillet/database/db.hpp"
#include "quillet/held_folder.hpp"
#include "quillet/state/instance_lock.hpp"
#include "quillet/state/paths.hpp"
#include "quillet/state/tools.hpp"

#include <atomic>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillet {

// A job's cancel flag, shared by the registry and the job body; starts false, only ever set.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What the state is built with besides the data folder; tests replace the folders, the tool
// search and the download server.
struct StateOptions {
    std::optional<std::filesystem::path> documents_dir;  // absent: the data folder stands in
    std::optional<std::filesystem::path> cache_dir;      // absent: the data folder stands in
    ToolSearch tool_search = ToolSearch::from_environment();
    std::optional<std::string> download_base_url;     // absent: the configured host
    std::optional<std::filesystem::path> outbox_dir;  // editor hand-off folder; absent: none
};

// The options of the running application: the platform folders (the hand-off folder in the data
// home), the standard tool search and the configured download host.
StateOptions state_options(const UserDirs& dirs);

// A project's temporary folder recorded earlier (where its files were written), held open
// without making anything: it and the "synctemp" folder above it when it lies in one are opened
// one from the other without following a link, so that no write or clean-up reaches through a
// link that took their place. Fails with the reason ("{path} is a link, not a folder", the
// system's words).
std::expected<file_io::HeldFolder, std::string> hold_temp_folder(const std::filesystem::path& folder);

// A job created through AppState::create_job: its id and its registered cancel flag.
struct NewJob {
    std::string id;
    CancelFlag cancel;
};

class AppState {
  public:
    // Takes the data folder's instance lock (refused with "err.already_running" while another
    // process holds it), opens <data dir>/app.db, fails every job left queued or running and
    // every export left running with "err.interrupted", and starts locating the tools on a
    // thread of its own (the candidates' "-version" runs would hold up the first answer). Fails
    // with the database's display text.
    static std::expected<std::shared_ptr<AppState>, std::string> create(const std::filesystem::path& data_dir,
                                                                        StateOptions options = {});

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::filesystem::path& data_dir() const { return data_dir_; }
    // The database and its mutex, for the database operations.
    DbAccess db() { return DbAccess{db_, db_mutex_}; }

    // A preference's value; absent when unset or on any database error.
    std::optional<std::string> pref(std::string_view key);
    // Stores the value, or deletes the key without one.
    std::expected<void, std::string> set_pref(std::string_view key, const std::optional<std::string>& value);

    // The project's temporary folder by the temp_location preferences, created with its
    // ancestors and recorded in project.temp_dir. Only a canonical id of an existing project is
    // accepted ("invalid project id"); otherwise nothing is created. The folders the program names
    // ("synctemp" and the project's own) are never reached through a link: one there is refused
    // with "{path} is a link, not a folder", nothing created through it. Fails with the database
    // error or "Could not create the temp folder {}: {}".
    std::expected<std::filesystem::path, std::string> temp_dir_for(std::string_view project_id);
    // As temp_dir_for, the folder held open: every file of a job is written, renamed, listed and
    // removed through it (its reach() path), whatever is renamed at its path meanwhile.
    std::expected<file_io::HeldFolder, std::string> hold_temp_dir(std::string_view project_id);
    // The folder temp_dir_for gives, neither created nor recorded: for work that needs it only
    // when it is there.
    std::expected<std::filesystem::path, std::string> temp_dir_path(std::string_view project_id);
    // Every folder the project's per-clip files were written to: temp_dir_for first, then the
    // folders of its recorded analysis and corrected-audio files (the temporary folder moves
    // with the preference, or with the first clip in next-to-media mode). Only folders named
    // after the project are listed.
    std::expected<std::vector<std::filesystem::path>, std::string> temp_dirs_used(std::string_view project_id);
    // The folders of temp_dirs_used that exist, held open (hold_temp_folder), none created and
    // none reached through a link in place of a folder the program names: what a clean-up looks
    // through, so that it needs no drive that is gone.
    std::expected<std::vector<file_io::HeldFolder>, std::string> temp_dirs_present(std::string_view project_id);
    // <temp folder>/<clip id><suffix> for a clip of the project; the clip id must be canonical
    // and belong to the project ("invalid clip id"). Creates the temp folder like temp_dir_for.
    std::expected<std::filesystem::path, std::string> clip_temp_file(std::string_view project_id,
                                                                     std::string_view clip_id, std::string_view suffix);

    // <documents>/Quillet/Exports and <cache>/Quillet/analysis; neither is created.
    std::filesystem::path exports_dir() const;
    std::filesystem::path analysis_cache_dir() const;
    // The editor hand-off folder, absent when the platform gave none (not created here).
    const std::optional<std::filesystem::path>& outbox_dir() const { return options_.outbox_dir; }

    ~AppState();

    // Copies of the current tool set, taken under the read lock once the tools are located.
    media::Tools tools() const;
    ToolSource tools_source() const;
    Tools tool_set() const;
    // Locates the tools again (runs the candidates outside every lock) and replaces the set;
    // after the first search if that is still running.
    void refresh_tools();
    // The managed install's plan for this state (the configured or the test server).
    std::optional<DownloadPlan> download_plan() const;
    const ToolSearch& tool_search() const { return options_.tool_search; }

    // Registers a live job and gives its new cancel flag (an entry of the same id is replaced).
    CancelFlag register_job(const std::string& job_id);
    // Sets the flag of a live job; false when the id is not live, or when the job has passed its
    // last step (seal_job) and the cancel comes too late to stop it.
    bool cancel_job(std::string_view job_id);
    // Marks the job as past its last step, where a cancel could still stop it: from then on
    // cancel_job refuses it. False, and nothing marked, when its flag is already set: the caller
    // stops without storing. An id that is not live is only checked against its flag.
    bool seal_job(std::string_view job_id, const CancelFlag& cancel);
    // Drops the id from the registry; an absent id is fine.
    void job_finished(std::string_view job_id);
    // Fails the project's queued or running jobs that are not live here with "err.interrupted"
    // and gives the number that are live. Fails with the first database error.
    std::expected<int64_t, std::string> settle_jobs(std::string_view project_id);
    // The kind ("sync" or "export") of a job live here of the project holding this clip or
    // track; none when neither runs. Both store rows of the clips they read.
    std::expected<std::optional<std::string>, std::string> writing_job_over(std::string_view clip_or_track_id);
    // The projects whose jobs the last run left queued or running (the process was killed), read
    // when the state was made, before those jobs were failed: their left-over files are removed.
    const std::vector<std::string>& interrupted_projects() const { return interrupted_projects_; }
    // Creates a job row and registers it; the id is registered before the row exists, so a
    // concurrent settle_jobs never takes the new job for a left-over one. A failed insert
    // unregisters the id and gives the database error.
    std::expected<NewJob, std::string> create_job(std::string_view project_id, std::string_view kind,
                                                  std::string_view params_json);

  private:
    AppState(std::filesystem::path data_dir, Db db, StateOptions options);
    std::expected<void, std::string> check_project(std::string_view project_id);
    // The project's temporary folder, and whether the folder above it is the program's own
    // "synctemp" rather than one the user chose.
    struct TempPlace {
        std::filesystem::path folder;
        bool own_base = true;
    };
    std::expected<TempPlace, std::string> temp_place(std::string_view project_id);

    std::shared_ptr<InstanceLock> instance_lock_;  // the data folder is this process's while held
    std::vector<std::string> interrupted_projects_;
    const std::filesystem::path data_dir_;
    const StateOptions options_;

    Db db_;  // used only under db_mutex_
    std::mutex db_mutex_;

    // Locates the tools and replaces the set.
    void locate_now();
    // Blocks until the first search for the tools has ended.
    void wait_for_tools() const;

    mutable std::shared_mutex tools_mutex_;
    Tools tools_;  // guarded by tools_mutex_
    mutable std::mutex located_mutex_;
    mutable std::condition_variable located_changed_;
    bool located_ = true;  // guarded by located_mutex_; false while the first search runs
    std::thread first_search_;

    // A live job: its cancel flag, and whether it has passed its last step (seal_job).
    struct LiveJob {
        CancelFlag cancel;
        bool sealed = false;
    };
    std::mutex jobs_mutex_;                             // taken before db_mutex_ where both are needed
    std::map<std::string, LiveJob, std::less<>> jobs_;  // guarded by jobs_mutex_
};

}  // namespace quillet
