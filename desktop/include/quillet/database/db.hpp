// The project database: one SQLite connection (`Db`) with the built-in schema migrations, and
// one function per reading and writing operation. Every operation takes a `DbAccess` (the
// connection and the mutex that serialises its use, both owned by the application state),
// holds the mutex only while it runs, and returns its value or the display text of the first
// database error. Durations and offsets are seconds, drift parts per million, sizes bytes.
#pragma once

#include "quillet/database/rows.hpp"
#include "quillet/database/sqlite.hpp"
#include "quillet/records.hpp"

#include <synccore/model.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet {

// One connection to the project database, with the schema brought up to date.
class Db {
  public:
    // Creates the parent folder (failure ignored), moves aside (with a log line) a side file of
    // SQLite's (-journal, -wal, -shm) that is not a regular file, opens or creates the file (read-write, URI
    // names, no SQLite-internal mutex), switches on foreign keys and the write-ahead journal,
    // and applies every built-in migration the file has not seen, each in its own transaction
    // together with its record and its foreign-key check. Fails with SQLite's error, or with
    // "migration {name}: foreign key check failed in table {table}" (code 19), leaving the
    // failed migration unapplied, or with "{path}: not a regular file, ..." (code 14) for anything
    // else than a regular file at the database's name or a side file that cannot be moved.
    static sql::Result<Db> open(const std::filesystem::path& path);

    sql::Connection& connection() { return conn_; }

  private:
    explicit Db(sql::Connection c) : conn_(std::move(c)) {}
    sql::Connection conn_;
};

// The names of the built-in migrations, in the order they are applied.
std::vector<std::string_view> migration_names();

// The database together with the mutex that guards every use of its connection.
struct DbAccess {
    Db& db;
    std::mutex& mutex;
};

// A new row id: a random UUID version 4, hyphenated lower-case text (36 characters).
std::string new_id();

namespace db {

template <class T>
using Result = std::expected<T, std::string>;

// ---- Reading ----

// The project; an unknown id fails with "Query returned no rows".
Result<ProjectRow> project(DbAccess d, std::string_view project_id);
// The project's tracks by sort_order, then name.
Result<std::vector<TrackRow>> tracks(DbAccess d, std::string_view project_id);
// The project's clips by their track's sort_order, then their own sort_order.
Result<std::vector<ClipRow>> clips(DbAccess d, std::string_view project_id);
// The project's exports, newest first.
Result<std::vector<ExportRow>> exports(DbAccess d, std::string_view project_id);
// An export row still 'running': what an export that never ended left.
struct RunningExport {
    std::string id;
    std::filesystem::path output_dir;
    std::optional<std::string> made;  // what it made, as set_export_made recorded it
};
// Every export row still 'running', of every project.
Result<std::vector<RunningExport>> running_exports(DbAccess d);
// The project's clips with audio and without a recorded 'features' file, in SQLite's order.
Result<std::vector<PendingClip>> clips_needing_features(DbAccess d, std::string_view project_id);
// The recorded 'features' files of the project's clips: (clip id, path) by clip id, a clip's
// newest record first.
Result<std::vector<std::pair<std::string, std::string>>> features_paths(DbAccess d, std::string_view project_id);
// A clip's kept analysis as recorded: where its files lie and what proves them whole and current,
// each file's length in bytes and the checksum of its values as written (the features then the
// rms for the series, the peaks alone). The files stay bare arrays of floats.
struct AnalysisRecord {
    std::string clip_id;
    std::filesystem::path features_path;      // the .rms beside it
    int64_t series_bytes = 0;                 // of the .feat, and of the .rms
    std::optional<uint64_t> series_checksum;  // none for an analysis recorded before checksums were
    std::filesystem::path peaks_path;
    int64_t peaks_bytes = 0;
    std::optional<uint64_t> peaks_checksum;
    double clip_duration_s = 0;  // the clip's stated length, which bounds its series; 0 when unknown
};
// The newest recorded analysis of each analysed clip of the project, by clip id; its peaks from
// the clip's newest 'peaks' row (empty path and no checksum when there is none).
Result<std::vector<AnalysisRecord>> analysis_records(DbAccess d, std::string_view project_id);
// What was recorded of a clip's file, to tell when it changed: size in bytes and a stamp
// (jobs::FileStamp's text), each absent until first recorded.
struct ClipFileStamp {
    std::string id;
    std::string file_path;
    std::optional<int64_t> file_size;
    std::optional<std::string> stamp;
};
// The recorded file facts of the project's clips.
Result<std::vector<ClipFileStamp>> clip_file_stamps(DbAccess d, std::string_view project_id);
// Every preference as {key: value text}, keys in ascending byte order.
Result<nlohmann::json> prefs(DbAccess d);
// Whether the exact path is a clip's file or its drift-corrected audio in any project: the
// only files the shell serves to the page.
Result<bool> is_media_path(DbAccess d, std::string_view path);
// The tables whose rows the commands name by id.
enum class Table { Project, Track, Clip, Job };
// Whether the table holds a row with the id.
Result<bool> row_exists(DbAccess d, Table table, std::string_view id);

// The same reads on a connection whose lock the caller already holds.
sql::Result<ProjectRow> query_project(sql::Connection& c, std::string_view project_id);
sql::Result<std::vector<TrackRow>> query_tracks(sql::Connection& c, std::string_view project_id);
sql::Result<std::vector<ClipRow>> query_clips(sql::Connection& c, std::string_view project_id);

// ---- Writing ----
// Multi-statement writes without a transaction keep the statements that ran before a failure;
// updates and deletes of unknown ids change nothing and succeed.

// A new project named "Untitled", read back under the same lock.
Result<ProjectRow> create_project(DbAccess d);
Result<void> rename_project(DbAccess d, std::string_view project_id, std::string_view name);
Result<void> set_drift_correction(DbAccess d, std::string_view project_id, bool on);
Result<void> insert_track(DbAccess d, std::string_view id, std::string_view project_id, std::string_view name,
                          ClipKind kind, std::string_view source_kind,
                          const std::optional<std::filesystem::path>& source_path, int64_t sort_order);
// The listed tracks take the sort orders lowest - n .. lowest - 1, in list order.
Result<void> set_track_order(DbAccess d, const std::vector<std::string>& track_ids, int64_t lowest);
// Writes the present fields of the patch (volume clamped to 0..1); updated_at is not changed.
Result<void> update_track(DbAccess d, std::string_view track_id, const TrackPatch& patch);
// Deletes the track; its clips and their dependants go by cascade.
Result<void> delete_track(DbAccess d, std::string_view track_id);

// What the import knows of a new clip.
struct NewClip {
    std::string track_id;
    std::filesystem::path path;
    ClipKind kind = ClipKind::Video;
    double duration_s = 0;  // stored as at least 0.001 s
    bool has_audio = false;
    int64_t width = 0;                               // pixels
    int64_t height = 0;                              // pixels
    int64_t sample_rate = 0;                         // Hz; 0 is stored as NULL
    int64_t channels = 0;                            // 0 is stored as NULL
    std::optional<std::string> creation_time;        // as probed
    std::optional<std::pair<int64_t, int64_t>> fps;  // (num, den)
    bool fps_assumed = false;
    bool has_video_preview = false;
    int64_t sort_order = 0;
    std::optional<int64_t> file_size;       // bytes; absent: read when the row is written
    std::optional<std::string> file_stamp;  // the file's stamp (jobs::FileStamp) when it was probed
};
// Inserts the clip unless a constraint refuses the row (above all an existing row with the
// same track and path): 1 when inserted, 0 when skipped. An unknown track fails with
// SQLite's foreign-key error.
Result<int64_t> insert_clip(DbAccess d, const NewClip& clip);

// What became of one clip of an import batch.
enum class ImportedClip { Copy, Inserted, Already };
struct ClipBatch {
    std::vector<ImportedClip> outcomes;  // one per clip handled, in order
    std::optional<std::string> error;    // the error that stopped the batch
};
// The copy test (copies.hpp) against the project's clips and then, for a clip that is no copy,
// insert_clip, for each clip in turn (each tested against the rows of those before it), in one
// transaction under one hold of the lock:
// one commit for the lot. An error stops the batch; the rows before it stay, as they would
// one statement at a time, and outcomes holds the clips handled before it.
ClipBatch import_clips(DbAccess d, std::string_view project_id, const std::vector<NewClip>& clips);
Result<void> delete_clip(DbAccess d, std::string_view clip_id);
Result<void> mark_no_audio(DbAccess d, std::string_view clip_id);
// Records the features and peaks files ('features' and 'peaks' rows); a path recorded before is
// replaced with a new id.
Result<void> record_analysis_files(DbAccess d, const AnalysisRecord& record);
// Deletes the temp_file rows of the project's clips (the files are not touched).
Result<void> delete_temp_files(DbAccess d, std::string_view project_id);
Result<void> set_recorded_at(DbAccess d, std::string_view clip_id, std::string_view recorded_at);
Result<void> reset_drift(DbAccess d, std::string_view project_id);
// Stores the clip's drift and corrected audio, and records that file as a temp_file.
Result<void> set_drift(DbAccess d, const ClipRow& clip, float drift_ppm, const std::filesystem::path& audio_path);
Result<void> reset_sync(DbAccess d, std::string_view project_id);
// Forgets the clip's recorded analysis (its 'features' and 'peaks' rows; the files are not
// touched), so that the next prepare analyses it again.
Result<void> delete_analysis_files(DbAccess d, std::string_view clip_id);
// A clip's file as it is now (see ClipFileStamp), whether the clip's recorded analysis is
// forgotten with it (delete_analysis_files), and the facts of its new probe (the fields insert_clip
// takes from a probe: duration, sound, picture, frame rate, preview, recording time).
struct ClipFileNow {
    std::string clip_id;
    int64_t file_size = 0;
    std::string stamp;
    bool forget_analysis = false;
    std::optional<NewClip> probed = std::nullopt;
};
// Records the clips' files as they are now, in one transaction: all or nothing (one commit for
// a whole import's clips rather than one each). A clip whose probe found sound again leaves the
// no_audio status.
Result<void> set_clip_file_stamps(DbAccess d, const std::vector<ClipFileNow>& files);
// Replaces the clip's stamp `known` by `with_fingerprint` (the same file, its content's
// fingerprint added), unless the stamp changed meanwhile.
Result<void> add_clip_fingerprint(DbAccess d, std::string_view clip_id, std::string_view known,
                                  std::string_view with_fingerprint);

// What a file the program wrote for itself was when it was written: its size and modification
// time, recorded to tell it later from a file cut short or overwritten since.
struct WrittenFile {
    int64_t size_bytes = 0;
    int64_t modified_ns = 0;  // nanoseconds since the epoch
};

// The drift of a clip of a drifting device: its device's drift, and its corrected sound, or, for a
// correction that was due but could not be written, why not.
struct ClipDrift {
    std::string clip_id;
    float drift_ppm = 0;
    std::optional<std::filesystem::path> audio_path;  // none: not corrected
    std::optional<std::string> error;
    std::optional<WrittenFile> written;  // the corrected file as written (none: its size now, no time)
};

// A drift-corrected clip's file as recorded: its 'drift_wav' row, when there is one.
struct CorrectedFile {
    std::string clip_id;
    std::string path;
    std::optional<WrittenFile> written;  // none for a file recorded without its time
};
// The corrected files of the project's clips that are drift-corrected.
Result<std::vector<CorrectedFile>> corrected_files(DbAccess d, std::string_view project_id);
// A corrected file made again: the clip refers to it as written.
Result<void> set_corrected_file(DbAccess d, std::string_view clip_id, const std::filesystem::path& path,
                                const WrittenFile& written);

// One finished synchronisation as save_sync_result stores it.
struct SyncRunRecord {
    std::string run_id;
    std::string project_id;
    std::string job_id;
    bool drift_correction = false;
    std::vector<synccore::ClipResult> clips;
    std::vector<synccore::PairResult> pairs;
    uint32_t groups_found = 0;
    std::vector<synccore::TrackDrift> drifts;  // only their number is stored
    std::chrono::steady_clock::time_point started;
    std::vector<std::string> failed_clip_ids;  // marked failed before the results are written
    // Drift fields of the project's clips: when set, every clip's are cleared (and its
    // 'drift_wav' rows dropped) and those of `clip_drifts` written, in the same transaction.
    bool write_drift = false;
    std::vector<ClipDrift> clip_drifts;
};
// Stores the run, every clip's result and every pair (and the drift fields when asked) in one
// transaction: all or nothing.
Result<void> save_sync_result(DbAccess d, const SyncRunRecord& run);

// A new job, 'queued' with progress 0.
Result<void> insert_job(DbAccess d, std::string_view id, std::string_view project_id, std::string_view kind,
                        std::string_view params_json);
// Marks the job running with its phase, progress (0..1, else refused) and message key;
// started_at is kept from the first report.
Result<void> set_job_progress(DbAccess d, std::string_view job_id, std::string_view phase, double progress,
                              std::string_view message);
// Final status with finished_at; 'done' also sets progress 1.
Result<void> set_job_status(DbAccess d, std::string_view job_id, std::string_view status,
                            const std::optional<std::string>& error);
Result<void> request_cancel(DbAccess d, std::string_view job_id);

// A new export row, 'running', with the options as their JSON text.
Result<void> insert_export(DbAccess d, std::string_view id, std::string_view project_id, std::string_view job_id,
                           std::string_view format, const ExportOptions& options,
                           const std::filesystem::path& output_dir);
// 'done' with the paths; `warning`, when given, is kept in the row's error text: what the export
// shipped otherwise than the project asked (a clip without its drift correction).
Result<void> export_done(DbAccess d, std::string_view export_id, const std::vector<std::string>& output_paths,
                         const std::optional<std::string>& warning = std::nullopt);
Result<void> export_failed(DbAccess d, std::string_view export_id, std::string_view error);
// Records what a running export has made so far (a JSON text of the export job's own form).
Result<void> set_export_made(DbAccess d, std::string_view export_id, std::string_view made);
// Fails every export row still 'running' (left by an earlier run) with "err.interrupted".
Result<void> fail_leftover_exports(DbAccess d);
Result<void> clear_exports(DbAccess d, std::string_view project_id);
// Inserts or updates one preference (updated_at renewed on update).
Result<void> put_pref(DbAccess d, std::string_view key, std::string_view value);

}  // namespace db

}  // namespace quillet
