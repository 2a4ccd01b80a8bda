// The writing operations of the project database.
#include "db_ops.hpp"
#include "quillet/path_text.hpp"
#include "quillet/recording_time.hpp"

#include <fmt/format.h>
#include <synccore/numeric.hpp>

#include <algorithm>
#include <bit>
#include <cmath>

namespace quillet::db {

namespace {

using detail::locked;

// An SQL expression, not a value: it is spliced into the statement text by fmt::format. SQLite
// evaluates it to UTC time in ISO-8601 form with milliseconds, ending in Z.
constexpr std::string_view now_sql = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";

// Runs one statement with its arguments under the lock; the number of changed rows is dropped.
template <class... Args>
Result<void> write(DbAccess d, std::string_view sql_text, const Args&... args) {
    // Because the change count is dropped, an UPDATE or DELETE that matches no row still reports
    // success.
    return locked(d, [&](sql::Connection& c) -> sql::Result<void> {
        auto r = c.execute(sql_text, args...);
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
    });
}

using detail::file_size_now;

// A zero count is written as NULL. For example, a sample rate of 0 stores NULL, and a rate of
// 48000 is stored as given.
std::optional<int64_t> null_if_zero(int64_t v) {
    if (v == 0) return std::nullopt;
    return v;
}

template <class T>
std::optional<double> widened(const std::optional<T>& v) {
    if (!v) return std::nullopt;
    // Widens an optional float or integer to the double the column binds, keeping absence as NULL.
    return static_cast<double>(*v);
}

// The stored status of the sync's outcome for a clip.
SyncStatus stored_status(synccore::ClipStatus s) {
    switch (s) {
        case synccore::ClipStatus::Synced:
            return SyncStatus::Synced;
        case synccore::ClipStatus::ByClock:
            return SyncStatus::ByClock;
        case synccore::ClipStatus::Failed:
            return SyncStatus::Failed;
        case synccore::ClipStatus::TooShort:
            return SyncStatus::TooShort;
        case synccore::ClipStatus::NoAudio:
            return SyncStatus::NoAudio;
    }
    // Reached only for a value outside the five enumerators, which is stored as Failed.
    return SyncStatus::Failed;
}

}  // namespace

// The id is made under the lock and the row is inserted as "Untitled". It is then read back on the
// same connection before the lock is released, so the returned row is exactly what the table now
// holds.
Result<ProjectRow> create_project(DbAccess d) {
    return locked(d, [&](sql::Connection& c) -> sql::Result<ProjectRow> {
        const std::string id = new_id();
        if (auto r = c.execute("INSERT INTO project(id,name) VALUES (?1,?2)", id, "Untitled"); !r)
            return std::unexpected(std::move(r.error()));
        return query_project(c, id);
    });
}

Result<void> rename_project(DbAccess d, std::string_view project_id, std::string_view name) {
    // The static statement text is formatted once, on the first call, and reused after that.
    static const std::string sql_text = fmt::format("UPDATE project SET name=?2, updated_at={} WHERE id=?1", now_sql);
    return write(d, sql_text, project_id, name);
}

Result<void> set_drift_correction(DbAccess d, std::string_view project_id, bool on) {
    return write(d, "UPDATE project SET drift_correction=?2 WHERE id=?1", project_id, on);
}

Result<void> insert_track(DbAccess d, std::string_view id, std::string_view project_id, std::string_view name,
                          ClipKind kind, std::string_view source_kind,
                          const std::optional<std::filesystem::path>& source_path, int64_t sort_order) {
    std::optional<std::string> source;
    // Without a source path the column is bound as NULL.
    if (source_path) source = path_text(*source_path);
    return write(d,
                 "INSERT INTO track(id,project_id,name,kind,source_kind,source_path,sort_order) "
                 "VALUES (?1,?2,?3,?4,?5,?6,?7)",
                 id, project_id, name, to_text(kind), source_kind, source, sort_order);
}

Result<void> set_track_order(DbAccess d, const std::vector<std::string>& track_ids, int64_t lowest) {
    return locked(d, [&](sql::Connection& c) -> sql::Result<void> {
        const auto n = static_cast<int64_t>(track_ids.size());
        // Each id gets lowest - n + i. For lowest 10 and three ids, the values are 7, 8 and 9, so
        // the listed tracks keep their vector order and all sort before position lowest. The
        // updates run outside a transaction, so a failure leaves the earlier ones in place.
        for (int64_t i = 0; i < n; ++i) {
            auto r = c.execute("UPDATE track SET sort_order=?2 WHERE id=?1", track_ids[static_cast<size_t>(i)],
                               lowest - n + i);
            if (!r) return std::unexpected(std::move(r.error()));
        }
        return {};
    });
}

Result<void> update_track(DbAccess d, std::string_view track_id, const TrackPatch& patch) {
    return locked(d, [&](sql::Connection& c) -> sql::Result<void> {
        // r starts as success so that the first requested field runs. Each later update runs only
        // while the previous one succeeded, and fields left unset are not touched.
        sql::Result<int64_t> r = 0;
        if (r && patch.name) r = c.execute("UPDATE track SET name=?2 WHERE id=?1", track_id, *patch.name);
        if (r && patch.muted) r = c.execute("UPDATE track SET muted=?2 WHERE id=?1", track_id, *patch.muted);
        // The volume is clamped to the range 0 to 1: 1.4 is stored as 1.0 and -0.2 as 0.0.
        if (r && patch.volume)
            r = c.execute("UPDATE track SET volume=?2 WHERE id=?1", track_id, std::clamp(*patch.volume, 0.0, 1.0));
        if (r && patch.sort_order)
            r = c.execute("UPDATE track SET sort_order=?2 WHERE id=?1", track_id, *patch.sort_order);
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
    });
}

Result<void> delete_track(DbAccess d, std::string_view track_id) {
    return write(d, "DELETE FROM track WHERE id=?1", track_id);
}

namespace {

// A clip row as it will be written: everything read from the file system before the lock.
struct ClipRowText {
    // A fresh id is drawn when the object is built, which happens before any lock is taken.
    std::string id = new_id();
    CopyFacts facts;  // its path, display name, size and duration as the row records them
    std::optional<std::string> recorded;

    // copy_facts and recorded_at_of run in the constructor. Building a ClipRowText is therefore
    // where a clip's file system work happens.
    explicit ClipRowText(const NewClip& clip)
        : facts(copy_facts(clip)), recorded(recorded_at_of(clip.path, clip.creation_time, clip.duration_s)) {}
};

// The frame rate's numerator and denominator columns, both NULL without a rate.
std::pair<std::optional<int64_t>, std::optional<int64_t>> fps_columns(const NewClip& clip) {
    // Without a rate both columns are NULL. Otherwise the pair's first value is the numerator and
    // its second the denominator.
    if (!clip.fps) return {};
    return {clip.fps->first, clip.fps->second};
}

// INSERT OR IGNORE returns 0 changed rows when a constraint conflict skips the row, and 1 when the
// row is written. Path, display name, duration and size come from row.facts rather than from clip,
// so the stored values are the ones the copy test compared. The newline and spaces inside the text
// are only whitespace in the SQL.
sql::Result<int64_t> insert_clip_on(sql::Connection& c, const NewClip& clip, const ClipRowText& row) {
    const auto [fps_num, fps_den] = fps_columns(clip);
    return c.execute(
        "INSERT OR IGNORE INTO clip(id,track_id,file_path,display_name,kind,duration_s,fps_num,"
        "fps_den,fps_assumed,sample_rate,channels,has_audio,has_video_preview,width,height,"
        "file_size,recorded_at,sort_order,file_mtime)\n"
        "                     "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19)",
        row.id, clip.track_id, row.facts.path, row.facts.display_name, to_text(clip.kind), row.facts.duration_s,
        fps_num, fps_den, clip.fps_assumed, null_if_zero(clip.sample_rate), null_if_zero(clip.channels), clip.has_audio,
        clip.has_video_preview, clip.width, clip.height, row.facts.size_bytes, row.recorded, clip.sort_order,
        clip.file_stamp);
}

}  // namespace

// The result is the changed-row count, which is 0 when the insert was ignored.
Result<int64_t> insert_clip(DbAccess d, const NewClip& clip) {
    // Everything that touches the file system happens before the lock is taken.
    const ClipRowText row(clip);
    return locked(d, [&](sql::Connection& c) { return insert_clip_on(c, clip, row); });
}

ClipBatch import_clips(DbAccess d, std::string_view project_id, const std::vector<NewClip>& clips) {
    std::vector<ClipRowText> rows;
    rows.reserve(clips.size());
    // All file system work for the whole batch is done here, before the lock below is taken.
    for (const NewClip& clip : clips) rows.emplace_back(clip);
    ClipBatch out;
    // One lock and one transaction cover the copy query and every insert of the batch.
    std::lock_guard lock(d.mutex);
    sql::Connection& c = d.db.connection();
    auto tx = sql::Transaction::begin(c);
    if (!tx) {
        out.error = std::move(tx.error().message);
        return out;
    }
    // The project's clips, read once under the lock, and each clip written since: what the copy
    // test of every clip sees, as it would one statement at a time.
    auto written = detail::query_copy_facts(c, project_id);
    if (!written) out.error = std::move(written.error().message);
    // The loop stops at the first error. outcomes then holds one entry for each clip before the
    // failing one, in the order of clips.
    for (size_t i = 0; i < clips.size() && !out.error; ++i) {
        const CopyFacts& facts = rows[i].facts;
        // Each clip is compared with the project's existing clips and with those this batch has
        // already inserted. Two copies of one file in a batch therefore give Inserted and then
        // Copy.
        if (std::ranges::any_of(*written, [&](const CopyFacts& w) { return is_copy(w, facts); })) {
            out.outcomes.push_back(ImportedClip::Copy);
        } else if (auto n = insert_clip_on(c, clips[i], rows[i]); !n) {
            out.error = std::move(n.error().message);
        } else {
            // A count of 0 means the insert was ignored, giving Already. Its facts are not added
            // to written, so later clips are not compared against it.
            out.outcomes.push_back(*n > 0 ? ImportedClip::Inserted : ImportedClip::Already);
            if (*n > 0) written->push_back(facts);
        }
    }
    // The rows before a failure stay, as they would have one statement at a time.
    if (auto r = tx->commit(); !r) {
        // Rolled back: none of the batch was kept.
        if (!out.error) out.error = std::move(r.error().message);
        out.outcomes.clear();
    }
    return out;
}

Result<void> delete_clip(DbAccess d, std::string_view clip_id) {
    return write(d, "DELETE FROM clip WHERE id=?1", clip_id);
}

Result<void> mark_no_audio(DbAccess d, std::string_view clip_id) {
    return write(d, "UPDATE clip SET sync_status=?2, has_audio=0 WHERE id=?1", clip_id, to_text(SyncStatus::NoAudio));
}

Result<void> record_analysis_files(DbAccess d, const AnalysisRecord& record) {
    // The reverse of the read cast: an unsigned checksum of 18446744073709551615 is stored as -1,
    // because SQLite integers are signed 64-bit.
    auto checksum = [](std::optional<uint64_t> v) {
        return v ? std::optional<int64_t>(std::bit_cast<int64_t>(*v)) : std::nullopt;
    };
    return locked(d, [&](sql::Connection& c) -> sql::Result<void> {
        // Each row gets a new id and uses INSERT OR REPLACE. The peaks insert runs only if the
        // features insert succeeded, and there is no transaction, so a failed peaks insert leaves
        // the features row in place.
        auto r = c.execute(
            "INSERT OR REPLACE INTO temp_file(id,clip_id,kind,path,size_bytes,checksum) VALUES "
            "(?1,?2,'features',?3,?4,?5)",
            new_id(), record.clip_id, path_text(record.features_path), record.series_bytes,
            checksum(record.series_checksum));
        if (r)
            r = c.execute(
                "INSERT OR REPLACE INTO temp_file(id,clip_id,kind,path,size_bytes,checksum) VALUES "
                "(?1,?2,'peaks',?3,?4,?5)",
                new_id(), record.clip_id, path_text(record.peaks_path), record.peaks_bytes,
                checksum(record.peaks_checksum));
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
    });
}

// Only temp_file rows are deleted; nothing here touches files on disk.
Result<void> delete_temp_files(DbAccess d, std::string_view project_id) {
    return write(d,
                 "DELETE FROM temp_file WHERE clip_id IN (SELECT cl.id FROM clip cl JOIN track t "
                 "ON t.id=cl.track_id WHERE t.project_id=?1)",
                 project_id);
}

Result<void> set_recorded_at(DbAccess d, std::string_view clip_id, std::string_view recorded_at) {
    return write(d, "UPDATE clip SET recorded_at=?2 WHERE id=?1", clip_id, recorded_at);
}

// Clears the drift columns of every clip in the project. The drift_wav rows in temp_file are left
// as they are.
Result<void> reset_drift(DbAccess d, std::string_view project_id) {
    return write(d,
                 "UPDATE clip SET drift_ppm=NULL, drift_corrected=0, drift_audio_path=NULL, drift_error=NULL WHERE "
                 "track_id IN (SELECT id FROM track WHERE project_id=?1)",
                 project_id);
}

Result<void> set_drift(DbAccess d, const ClipRow& clip, float drift_ppm, const std::filesystem::path& audio_path) {
    const std::string path_str = path_text(audio_path);
    return locked(d, [&](sql::Connection& c) -> sql::Result<void> {
        auto r = c.execute("UPDATE clip SET drift_ppm=?2, drift_corrected=1, drift_audio_path=?3 WHERE id=?1", clip.id,
                           static_cast<double>(drift_ppm), path_str);
        if (r)
            r = c.execute(
                "INSERT OR REPLACE INTO temp_file(id,clip_id,kind,path,size_bytes) VALUES "
                "(?1,?2,'drift_wav',?3,0)",
                new_id(), clip.id, path_str);
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
    });
}

Result<void> reset_sync(DbAccess d, std::string_view project_id) {
    return write(d,
                 "UPDATE clip SET sync_status=?2, sync_offset_s=NULL, sync_confidence=NULL, "
                 "sync_group_id=NULL WHERE track_id IN (SELECT id FROM track WHERE project_id=?1)",
                 project_id, to_text(SyncStatus::Unsynced));
}

// Shared by delete_analysis_files and by set_clip_file_stamps' forget_analysis step.
constexpr std::string_view delete_analysis_sql =
    "DELETE FROM temp_file WHERE clip_id=?1 AND kind IN ('features','peaks')";

Result<void> delete_analysis_files(DbAccess d, std::string_view clip_id) {
    return write(d, delete_analysis_sql, clip_id);
}

namespace {

// The facts a probe gives, written over the clip's; the kind and the clip's place stay.
sql::Result<int64_t> update_probed_facts(sql::Connection& c, std::string_view clip_id, const NewClip& probed) {
    // kind, file_path, display_name and sort_order are not touched. ?8 is has_audio, so a clip
    // stored as NoAudio whose probe now finds audio goes back to Unsynced. Any other status is
    // kept: a Synced clip with audio stays Synced, and a NoAudio clip still without audio stays
    // NoAudio.
    const auto [fps_num, fps_den] = fps_columns(probed);
    return c.execute(
        "UPDATE clip SET duration_s=?2, fps_num=?3, fps_den=?4, fps_assumed=?5, sample_rate=?6, channels=?7, "
        "has_audio=?8, has_video_preview=?9, width=?10, height=?11, recorded_at=?12, sync_status=CASE WHEN ?8=1 "
        "AND sync_status=?13 THEN ?14 ELSE sync_status END WHERE id=?1",
        clip_id, stored_duration(probed.duration_s), fps_num, fps_den, probed.fps_assumed,
        null_if_zero(probed.sample_rate), null_if_zero(probed.channels), probed.has_audio, probed.has_video_preview,
        probed.width, probed.height, recorded_at_of(probed.path, probed.creation_time, probed.duration_s),
        to_text(SyncStatus::NoAudio), to_text(SyncStatus::Unsynced));
}

}  // namespace

Result<void> add_clip_fingerprint(DbAccess d, std::string_view clip_id, std::string_view known,
                                  std::string_view with_fingerprint) {
    // A compare-and-set: the stamp is replaced only while it still equals known. If another write
    // has changed it, no row matches and the call still succeeds.
    return write(d, "UPDATE clip SET file_mtime=?3 WHERE id=?1 AND file_mtime=?2", clip_id, known, with_fingerprint);
}

Result<void> set_clip_file_stamps(DbAccess d, const std::vector<ClipFileNow>& files) {
    // An empty list returns success without taking the lock or starting a transaction.
    if (files.empty()) return {};
    return locked(d, [&](sql::Connection& c) -> sql::Result<void> {
        auto tx = sql::Transaction::begin(c);
        if (!tx) return std::unexpected(std::move(tx.error()));
        sql::Result<int64_t> r = 0;
        // For each file, the analysis rows are deleted first when asked, then the size and stamp
        // are set, then the probed facts are written. The first failure stops the loop and returns
        // before commit, so none of the batch is committed.
        for (size_t i = 0; r && i < files.size(); ++i) {
            const ClipFileNow& f = files[i];
            if (f.forget_analysis) r = c.execute(delete_analysis_sql, f.clip_id);
            if (r)
                r = c.execute("UPDATE clip SET file_size=?2, file_mtime=?3 WHERE id=?1", f.clip_id, f.file_size,
                              f.stamp);
            if (r && f.probed) r = update_probed_facts(c, f.clip_id, *f.probed);
        }
        if (!r) return std::unexpected(std::move(r.error()));
        return tx->commit();
    });
}

Result<void> save_sync_result(DbAccess d, const SyncRunRecord& run) {
    using synccore::ClipStatus;
    // Synced and ByClock count as synced, Failed as failed, and TooShort and NoAudio as neither.
    // For example, [Synced, ByClock, Failed, NoAudio] gives 2 synced and 1 failed with clips_total
    // 4.
    int64_t synced = 0, failed = 0;
    for (const auto& c : run.clips) {
        if (c.status == ClipStatus::Synced || c.status == ClipStatus::ByClock)
            ++synced;
        else if (c.status == ClipStatus::Failed)
            ++failed;
    }
    // Measured on the steady clock before the lock is taken, so time spent waiting for the mutex
    // is not counted.
    const auto elapsed = std::chrono::steady_clock::now() - run.started;
    const int64_t duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // The corrected files' sizes are read before the lock is taken, unless recorded as written.
    std::vector<int64_t> drift_sizes;
    int64_t drift_failed = 0;
    for (const auto& cd : run.clip_drifts) {
        // The recorded written size is used first. Failing that, the file's current size is used,
        // or 0 if it cannot be read; with no path the size is 0. drift_sizes[i] pairs with
        // clip_drifts[i] in the loop below.
        drift_sizes.push_back(cd.written      ? cd.written->size_bytes
                              : cd.audio_path ? file_size_now(*cd.audio_path).value_or(0)
                                              : 0);
        if (cd.error) ++drift_failed;
    }

    return locked(d, [&](sql::Connection& c) -> sql::Result<void> {
        auto tx = sql::Transaction::begin(c);
        if (!tx) return std::unexpected(std::move(tx.error()));
        auto r = c.execute(
            "INSERT INTO sync_run(id,project_id,job_id,drift_correction,clips_total,clips_synced,"
            "clips_failed,groups_found,drift_tracks,duration_ms,engine_version,drift_failed) VALUES "
            "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
            run.run_id, run.project_id, run.job_id, run.drift_correction, static_cast<int64_t>(run.clips.size()),
            synced, failed, static_cast<int64_t>(run.groups_found), static_cast<int64_t>(run.drifts.size()),
            duration_ms, engine_version, drift_failed);
        // Failed ids are reset first. A clip that also appears in run.clips is then overwritten by
        // its result in the next loop.
        for (size_t i = 0; r && i < run.failed_clip_ids.size(); ++i)
            r = c.execute(
                "UPDATE clip SET sync_status=?2, sync_offset_s=NULL, sync_confidence=NULL, "
                "sync_group_id=NULL WHERE id=?1",
                run.failed_clip_ids[i], to_text(SyncStatus::Failed));
        for (size_t i = 0; r && i < run.clips.size(); ++i) {
            const auto& cr = run.clips[i];
            std::optional<std::string> group;
            // The group number is prefixed with the run id: run "r7" and group 2 give "r7:2", so
            // groups from different runs never share an id.
            if (cr.group) group = fmt::format("{}:{}", run.run_id, *cr.group);
            r = c.execute(
                "UPDATE clip SET sync_status=?2, sync_offset_s=?3, sync_confidence=?4, "
                "sync_group_id=?5 WHERE id=?1",
                cr.id, to_text(stored_status(cr.status)), widened(cr.offset_s), widened(cr.confidence), group);
        }
        for (size_t i = 0; r && i < run.pairs.size(); ++i) {
            const auto& p = run.pairs[i];
            r = c.execute(
                "INSERT INTO sync_match(id,sync_run_id,clip_a_id,clip_b_id,offset_s,confidence,"
                "accepted) VALUES (?1,?2,?3,?4,?5,?6,?7)",
                new_id(), run.run_id, p.a_id, p.b_id, static_cast<double>(p.offset_s),
                static_cast<double>(p.confidence), p.accepted);
        }
        // Writing drift first clears the project's old drift columns and drift_wav rows. Clips
        // missing from clip_drifts therefore end with no drift at all.
        if (r && run.write_drift) {
            r = c.execute(
                "UPDATE clip SET drift_ppm=NULL, drift_corrected=0, drift_audio_path=NULL, drift_error=NULL WHERE "
                "track_id IN (SELECT id FROM track WHERE project_id=?1)",
                run.project_id);
            if (r)
                r = c.execute(
                    "DELETE FROM temp_file WHERE kind='drift_wav' AND clip_id IN (SELECT cl.id FROM clip cl "
                    "JOIN track t ON t.id=cl.track_id WHERE t.project_id=?1)",
                    run.project_id);
        }
        for (size_t i = 0; r && run.write_drift && i < run.clip_drifts.size(); ++i) {
            const auto& cd = run.clip_drifts[i];
            std::optional<std::string> path_str;
            if (cd.audio_path) path_str = path_text(*cd.audio_path);
            // drift_corrected is true exactly when an audio path exists. A clip with only an error
            // keeps that error and gets no temp_file row.
            r = c.execute(
                "UPDATE clip SET drift_ppm=?2, drift_corrected=?3, drift_audio_path=?4, drift_error=?5 WHERE id=?1",
                cd.clip_id, static_cast<double>(cd.drift_ppm), cd.audio_path.has_value(), path_str, cd.error);
            // modified_ns stays NULL unless the file was recorded as written.
            std::optional<int64_t> modified_ns;
            if (cd.written) modified_ns = cd.written->modified_ns;
            if (r && path_str)
                r = c.execute(
                    "INSERT OR REPLACE INTO temp_file(id,clip_id,kind,path,size_bytes,modified_ns) VALUES "
                    "(?1,?2,'drift_wav',?3,?4,?5)",
                    new_id(), cd.clip_id, path_str, drift_sizes[i], modified_ns);
        }
        if (!r) return std::unexpected(std::move(r.error()));
        return tx->commit();
    });
}

Result<void> set_corrected_file(DbAccess d, std::string_view clip_id, const std::filesystem::path& path,
                                const WrittenFile& written) {
    const std::string path_str = path_text(path);
    return locked(d, [&](sql::Connection& c) -> sql::Result<void> {
        auto tx = sql::Transaction::begin(c);
        if (!tx) return std::unexpected(std::move(tx.error()));
        auto r = c.execute("UPDATE clip SET drift_corrected=1, drift_audio_path=?2, drift_error=NULL WHERE id=?1",
                           clip_id, path_str);
        // Deleting by clip or by path removes this clip's old drift_wav rows and any other clip's
        // row naming the same file. The plain INSERT that follows then cannot meet an older row.
        if (r)
            r = c.execute("DELETE FROM temp_file WHERE kind='drift_wav' AND (clip_id=?1 OR path=?2)", clip_id,
                          path_str);
        if (r)
            r = c.execute(
                "INSERT INTO temp_file(id,clip_id,kind,path,size_bytes,modified_ns) VALUES "
                "(?1,?2,'drift_wav',?3,?4,?5)",
                new_id(), clip_id, path_str, written.size_bytes, written.modified_ns);
        if (!r) return std::unexpected(std::move(r.error()));
        return tx->commit();
    });
}

Result<void> insert_job(DbAccess d, std::string_view id, std::string_view project_id, std::string_view kind,
                        std::string_view params_json) {
    return write(d, "INSERT INTO job(id,project_id,kind,params) VALUES (?1,?2,?3,?4)", id, project_id, kind,
                 params_json);
}

Result<void> set_job_progress(DbAccess d, std::string_view job_id, std::string_view phase, double progress,
                              std::string_view message) {
    static const std::string sql_text = fmt::format(
        "UPDATE job SET status='running', phase=?2, progress=?3, message=?4, "
        "started_at=COALESCE(started_at, {}) WHERE id=?1",
        now_sql);
    // A running job's row matters only while the process lives: after a crash the row is failed
    // as interrupted whatever it said last. So the update does not wait for the disk (many workers
    // report, one at a time); the next commit that waits makes it durable with it.
    return locked(d, [&](sql::Connection& c) -> sql::Result<void> {
        // Reads the current synchronous level so it can be put back after the update.
        auto st = c.prepare("PRAGMA synchronous");
        if (!st) return std::unexpected(std::move(st.error()));
        if (auto row = st->step(); !row) return std::unexpected(std::move(row.error()));
        const auto level = st->integer(0);  // the pragma always gives its one row
        if (!level) return std::unexpected(std::move(level.error()));
        // If lowering the level fails, the error is returned without running the update.
        if (auto r = c.exec("PRAGMA synchronous=NORMAL"); !r) return r;
        // Every report sets the status to running. COALESCE keeps the first started_at and ignores
        // later reports.
        auto r = c.execute(sql_text, job_id, phase, progress, message);
        // The level is restored before the update's result is checked, so a failed update still
        // puts it back. A failed restore is returned even when the update itself succeeded.
        if (auto back = c.exec(fmt::format("PRAGMA synchronous={}", *level)); !back) return back;
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
    });
}

Result<void> set_job_status(DbAccess d, std::string_view job_id, std::string_view status,
                            const std::optional<std::string>& error) {
    // finished_at is stamped for every status. progress is forced to 1 only when the status is
    // 'done'.
    static const std::string sql_text = fmt::format(
        "UPDATE job SET status=?2, error=?3, finished_at={}, "
        "progress=CASE WHEN ?2='done' THEN 1 ELSE progress END WHERE id=?1",
        now_sql);
    return write(d, sql_text, job_id, status, error);
}

Result<void> request_cancel(DbAccess d, std::string_view job_id) {
    return write(d, "UPDATE job SET cancel_requested=1 WHERE id=?1", job_id);
}

Result<void> insert_export(DbAccess d, std::string_view id, std::string_view project_id, std::string_view job_id,
                           std::string_view format, const ExportOptions& options,
                           const std::filesystem::path& output_dir) {
    return write(d,
                 "INSERT INTO export(id,project_id,job_id,format,options,output_dir) VALUES "
                 "(?1,?2,?3,?4,?5,?6)",
                 id, project_id, job_id, format, export_options_json(options), path_text(output_dir));
}

Result<void> export_done(DbAccess d, std::string_view export_id, const std::vector<std::string>& output_paths,
                         const std::optional<std::string>& warning) {
    // With the replace handler, invalid UTF-8 in a path becomes U+FFFD instead of making dump
    // throw. parse_paths reads this array back.
    const std::string paths =
        nlohmann::json(output_paths).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    static const std::string sql_text =
        fmt::format("UPDATE export SET status='done', output_paths=?2, error=?3, finished_at={} WHERE id=?1", now_sql);
    return write(d, sql_text, export_id, paths, warning);
}

Result<void> export_failed(DbAccess d, std::string_view export_id, std::string_view error) {
    return write(d, "UPDATE export SET status='failed', error=?2 WHERE id=?1", export_id, error);
}

Result<void> set_export_made(DbAccess d, std::string_view export_id, std::string_view made) {
    return write(d, "UPDATE export SET made=?2 WHERE id=?1", export_id, made);
}

Result<void> fail_leftover_exports(DbAccess d) {
    // Affects every running export of every project. The error column gets the text
    // 'err.interrupted'.
    return write(d, "UPDATE export SET status='failed', error='err.interrupted' WHERE status='running'");
}

Result<void> clear_exports(DbAccess d, std::string_view project_id) {
    return write(d, "DELETE FROM export WHERE project_id=?1", project_id);
}

Result<void> put_pref(DbAccess d, std::string_view key, std::string_view value) {
    // An upsert: a new key is inserted, and an existing key has its value replaced and updated_at
    // stamped.
    static const std::string sql_text = fmt::format(
        "INSERT INTO preference(key,value) VALUES (?1,?2) ON CONFLICT(key) DO UPDATE SET "
        "value=excluded.value, updated_at={}",
        now_sql);
    return write(d, sql_text, key, value);
}

std::optional<int64_t> detail::file_size_now(const std::filesystem::path& p) {
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing, so a missing or
    // unreadable file gives nullopt.
    const auto n = std::filesystem::file_size(p, ec);
    if (ec) return std::nullopt;
    // The uintmax_t size is cast to the signed 64-bit type the columns use.
    return static_cast<int64_t>(n);
}

}  // namespace quillet::db
