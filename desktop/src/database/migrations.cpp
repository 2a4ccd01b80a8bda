/*
 * Holds each schema migration's SQL as compile-time text and pairs it with its name from the
 * header in the `all` table. The first script creates the whole schema. Projects own tracks,
 * tracks own clips, and clips own temp files and sync matches, all through ON DELETE CASCADE. Sync
 * runs and exports keep their row when their job is deleted (ON DELETE SET NULL). Later scripts
 * either add columns that are nullable or have a default, or rebuild the clip table to widen a
 * CHECK. The scripts are only text here; nothing in this file runs them.
 */
#include "migrations.hpp"

namespace quillet::migrations {

namespace {

// Flags are INTEGER columns held to 0 or 1 by CHECK, and enums are TEXT columns held to fixed
// lists; the clip kind and sync status lists must match the strings in rows.cpp. The pair
// constraints tie columns together: a clip has sync_offset_s exactly when its status is 'synced',
// so setting 'failed' without clearing the offset is rejected; fps_num and fps_den are both set or
// both NULL. The partial unique index allows at most one queued or running 'sync' job and one
// 'export' job per project, while other kinds are unlimited. SQLite treats NULLs as distinct in
// unique indexes, so jobs with no project_id are never limited.
constexpr std::string_view init_sql = R"sql(-- Quillet app.db, migration 0001_init: the initial schema.
-- Conventions: times are ISO-8601 UTC text, frame rates rationals num/den, offsets seconds in REAL.
PRAGMA foreign_keys = ON;
PRAGMA journal_mode = WAL;

CREATE TABLE project (
    id               TEXT PRIMARY KEY,
    name             TEXT NOT NULL DEFAULT 'Untitled',
    file_path        TEXT,
    drift_correction INTEGER NOT NULL DEFAULT 1 CHECK (drift_correction IN (0,1)),
    temp_dir         TEXT,
    created_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    updated_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

CREATE TABLE track (
    id          TEXT PRIMARY KEY,
    project_id  TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    name        TEXT NOT NULL,
    kind        TEXT NOT NULL CHECK (kind IN ('video','audio')),
    source_kind TEXT NOT NULL DEFAULT 'folder'
                CHECK (source_kind IN ('folder','card_avchd','card_p2','card_xdcam','card_dcim','card_canonxf','nle','manual')),
    source_path TEXT,
    sort_order  INTEGER NOT NULL DEFAULT 0,
    muted       INTEGER NOT NULL DEFAULT 0 CHECK (muted IN (0,1)),
    volume      REAL NOT NULL DEFAULT 1.0 CHECK (volume BETWEEN 0 AND 1),
    color       TEXT,
    created_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    updated_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX track_project_idx ON track(project_id, sort_order);

CREATE TABLE clip (
    id                  TEXT PRIMARY KEY,
    track_id            TEXT NOT NULL REFERENCES track(id) ON DELETE CASCADE,
    file_path           TEXT NOT NULL,
    display_name        TEXT NOT NULL,
    kind                TEXT NOT NULL CHECK (kind IN ('video','audio')),
    duration_s          REAL NOT NULL CHECK (duration_s > 0),
    fps_num             INTEGER,
    fps_den             INTEGER,
    fps_assumed         INTEGER NOT NULL DEFAULT 0 CHECK (fps_assumed IN (0,1)),
    sample_rate         INTEGER,
    channels            INTEGER,
    has_audio           INTEGER NOT NULL DEFAULT 1 CHECK (has_audio IN (0,1)),
    has_video_preview   INTEGER NOT NULL DEFAULT 0 CHECK (has_video_preview IN (0,1)),
    width               INTEGER NOT NULL DEFAULT 0,
    height              INTEGER NOT NULL DEFAULT 0,
    is_spanned          INTEGER NOT NULL DEFAULT 0 CHECK (is_spanned IN (0,1)),
    spanned_parts       TEXT NOT NULL DEFAULT '[]',
    file_size           INTEGER,
    file_mtime          TEXT,
    recorded_at         TEXT,
    sort_order          INTEGER NOT NULL DEFAULT 0,
    sync_status         TEXT NOT NULL DEFAULT 'unsynced'
                        CHECK (sync_status IN ('unsynced','synced','failed','too_short','no_audio')),
    sync_offset_s       REAL,
    sync_confidence     REAL,
    sync_group_id       TEXT,
    drift_ppm           REAL,
    drift_corrected     INTEGER NOT NULL DEFAULT 0 CHECK (drift_corrected IN (0,1)),
    drift_audio_path    TEXT,
    use_corrected_audio INTEGER NOT NULL DEFAULT 1 CHECK (use_corrected_audio IN (0,1)),
    created_at          TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    updated_at          TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    CONSTRAINT offset_iff_synced CHECK ((sync_status = 'synced') = (sync_offset_s IS NOT NULL)),
    CONSTRAINT fps_pair CHECK ((fps_num IS NULL) = (fps_den IS NULL)),
    CONSTRAINT drift_audio_iff_corrected CHECK ((drift_corrected = 1) = (drift_audio_path IS NOT NULL)),
    UNIQUE (track_id, file_path)
);
CREATE INDEX clip_track_idx ON clip(track_id, sort_order);
CREATE INDEX clip_status_idx ON clip(track_id, sync_status);
CREATE INDEX clip_group_idx ON clip(sync_group_id);

CREATE TABLE temp_file (
    id         TEXT PRIMARY KEY,
    clip_id    TEXT NOT NULL REFERENCES clip(id) ON DELETE CASCADE,
    kind       TEXT NOT NULL CHECK (kind IN ('pcm8k','features','peaks','drift_wav','thumb')),
    path       TEXT NOT NULL UNIQUE,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX temp_file_clip_idx ON temp_file(clip_id, kind);

CREATE TABLE job (
    id               TEXT PRIMARY KEY,
    project_id       TEXT REFERENCES project(id) ON DELETE CASCADE,
    kind             TEXT NOT NULL CHECK (kind IN ('prepare','sync','export','purge_temp','thumbs')),
    status           TEXT NOT NULL DEFAULT 'queued'
                     CHECK (status IN ('queued','running','done','failed','cancelled')),
    cancel_requested INTEGER NOT NULL DEFAULT 0 CHECK (cancel_requested IN (0,1)),
    progress         REAL NOT NULL DEFAULT 0 CHECK (progress BETWEEN 0 AND 1),
    phase            TEXT,
    message          TEXT,
    params           TEXT NOT NULL DEFAULT '{}',
    error            TEXT,
    started_at       TEXT,
    finished_at      TEXT,
    created_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX job_project_idx ON job(project_id, status);
CREATE UNIQUE INDEX job_one_active_per_project ON job(project_id, kind)
    WHERE status IN ('queued','running') AND kind IN ('sync','export');

CREATE TABLE sync_run (
    id               TEXT PRIMARY KEY,
    project_id       TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    job_id           TEXT REFERENCES job(id) ON DELETE SET NULL,
    drift_correction INTEGER NOT NULL CHECK (drift_correction IN (0,1)),
    clips_total      INTEGER NOT NULL DEFAULT 0,
    clips_synced     INTEGER NOT NULL DEFAULT 0,
    clips_failed     INTEGER NOT NULL DEFAULT 0,
    groups_found     INTEGER NOT NULL DEFAULT 0,
    drift_tracks     INTEGER NOT NULL DEFAULT 0,
    duration_ms      INTEGER,
    engine_version   TEXT NOT NULL,
    created_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX sync_run_project_idx ON sync_run(project_id, created_at);

CREATE TABLE sync_match (
    id          TEXT PRIMARY KEY,
    sync_run_id TEXT NOT NULL REFERENCES sync_run(id) ON DELETE CASCADE,
    clip_a_id   TEXT NOT NULL REFERENCES clip(id) ON DELETE CASCADE,
    clip_b_id   TEXT NOT NULL REFERENCES clip(id) ON DELETE CASCADE,
    offset_s    REAL NOT NULL,
    confidence  REAL NOT NULL,
    accepted    INTEGER NOT NULL DEFAULT 1 CHECK (accepted IN (0,1)),
    CHECK (clip_a_id <> clip_b_id)
);
CREATE INDEX sync_match_run_idx ON sync_match(sync_run_id);
CREATE INDEX sync_match_a_idx ON sync_match(clip_a_id);
CREATE INDEX sync_match_b_idx ON sync_match(clip_b_id);

CREATE TABLE export (
    id           TEXT PRIMARY KEY,
    project_id   TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    job_id       TEXT REFERENCES job(id) ON DELETE SET NULL,
    format       TEXT NOT NULL CHECK (format IN ('premiere','fcpx','resolve','vegas','audio_files','video_files')),
    options      TEXT NOT NULL DEFAULT '{}',
    output_dir   TEXT NOT NULL,
    output_paths TEXT NOT NULL DEFAULT '[]',
    status       TEXT NOT NULL DEFAULT 'running' CHECK (status IN ('running','done','failed')),
    error        TEXT,
    created_at   TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    finished_at  TEXT
);
CREATE INDEX export_project_idx ON export(project_id, created_at DESC);

CREATE TABLE preference (
    key        TEXT PRIMARY KEY,
    value      TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
)sql";

// The INSERT has no column list, so its SELECT must name the columns in clip_new's declared order;
// adding a column to one and not the other fails or shifts values. Every existing row passes
// offset_iff_placed because the old rule was stricter. DROP TABLE removes the three clip indexes,
// so they are created again under the same names after the rename, keeping names that any later
// script might use.
constexpr std::string_view by_clock_sql =
    R"sql(-- Quillet app.db, migration 0003_by_clock: allows the clip status 'by_clock' (placed by
-- recording time). SQLite cannot change a CHECK, so the clip table is rebuilt; foreign keys are
-- switched off around this script so that temp_file and sync_match rows survive the DROP, and
-- the foreign-key check runs before the migration commits.
CREATE TABLE clip_new (
    id                  TEXT PRIMARY KEY,
    track_id            TEXT NOT NULL REFERENCES track(id) ON DELETE CASCADE,
    file_path           TEXT NOT NULL,
    display_name        TEXT NOT NULL,
    kind                TEXT NOT NULL CHECK (kind IN ('video','audio')),
    duration_s          REAL NOT NULL CHECK (duration_s > 0),
    fps_num             INTEGER,
    fps_den             INTEGER,
    fps_assumed         INTEGER NOT NULL DEFAULT 0 CHECK (fps_assumed IN (0,1)),
    sample_rate         INTEGER,
    channels            INTEGER,
    has_audio           INTEGER NOT NULL DEFAULT 1 CHECK (has_audio IN (0,1)),
    has_video_preview   INTEGER NOT NULL DEFAULT 0 CHECK (has_video_preview IN (0,1)),
    width               INTEGER NOT NULL DEFAULT 0,
    height              INTEGER NOT NULL DEFAULT 0,
    is_spanned          INTEGER NOT NULL DEFAULT 0 CHECK (is_spanned IN (0,1)),
    spanned_parts       TEXT NOT NULL DEFAULT '[]',
    file_size           INTEGER,
    file_mtime          TEXT,
    recorded_at         TEXT,
    sort_order          INTEGER NOT NULL DEFAULT 0,
    sync_status         TEXT NOT NULL DEFAULT 'unsynced'
                        CHECK (sync_status IN ('unsynced','synced','by_clock','failed','too_short','no_audio')),
    sync_offset_s       REAL,
    sync_confidence     REAL,
    sync_group_id       TEXT,
    drift_ppm           REAL,
    drift_corrected     INTEGER NOT NULL DEFAULT 0 CHECK (drift_corrected IN (0,1)),
    drift_audio_path    TEXT,
    use_corrected_audio INTEGER NOT NULL DEFAULT 1 CHECK (use_corrected_audio IN (0,1)),
    created_at          TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    updated_at          TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    CONSTRAINT offset_iff_placed CHECK ((sync_status IN ('synced','by_clock')) = (sync_offset_s IS NOT NULL)),
    CONSTRAINT fps_pair CHECK ((fps_num IS NULL) = (fps_den IS NULL)),
    CONSTRAINT drift_audio_iff_corrected CHECK ((drift_corrected = 1) = (drift_audio_path IS NOT NULL)),
    UNIQUE (track_id, file_path)
);
INSERT INTO clip_new SELECT
    id, track_id, file_path, display_name, kind, duration_s, fps_num, fps_den, fps_assumed,
    sample_rate, channels, has_audio, has_video_preview, width, height, is_spanned,
    spanned_parts, file_size, file_mtime, recorded_at, sort_order, sync_status, sync_offset_s,
    sync_confidence, sync_group_id, drift_ppm, drift_corrected, drift_audio_path,
    use_corrected_audio, created_at, updated_at
FROM clip;
DROP TABLE clip;
ALTER TABLE clip_new RENAME TO clip;
CREATE INDEX clip_track_idx ON clip(track_id, sort_order);
CREATE INDEX clip_status_idx ON clip(track_id, sync_status);
CREATE INDEX clip_group_idx ON clip(sync_group_id);
)sql";

// drift_error is nullable, so existing clips read NULL. SQLite only accepts adding a NOT NULL
// column when it has a non-NULL default, which is why drift_failed carries DEFAULT 0; every
// existing run then counts zero drift failures.
constexpr std::string_view drift_error_sql =
    R"sql(-- Quillet app.db, migration 0004_drift_error: a clip whose drift correction could not be
-- written keeps the reason (drift_corrected stays 0), and the run counts such clips.
ALTER TABLE clip ADD COLUMN drift_error TEXT;
ALTER TABLE sync_run ADD COLUMN drift_failed INTEGER NOT NULL DEFAULT 0;
)sql";

// The column is plain INTEGER with no CHECK. Nanoseconds since the epoch fit SQLite's signed
// 64-bit integer for about 292 years past the epoch.
constexpr std::string_view written_time_sql =
    R"sql(-- Quillet app.db, migration 0005_written_time: a corrected file's modification time as it was
-- written (nanoseconds since the epoch), beside its size, so that a file cut short or overwritten
-- since is told from the one the sync wrote. NULL for files recorded before.
ALTER TABLE temp_file ADD COLUMN modified_ns INTEGER;
)sql";

// SQLite integers are signed 64-bit, so an FNV-1a value at or above 2^63 appears negative in SQL:
// 0xFFFFFFFFFFFFFFFF is stored as -1. A stored value must be compared with the computed hash under
// that same reinterpretation.
constexpr std::string_view analysis_checksum_sql =
    R"sql(-- Quillet app.db, migration 0006_analysis_checksum: the checksum of a clip's analysis values
-- as they were written (the features then the rms on its 'features' row, the peaks on its 'peaks'
-- row; a 64-bit FNV-1a stored as its bits), beside their size, so that a damaged or foreign file
-- is told from the one the analysis wrote and made again. NULL for analyses recorded before.
ALTER TABLE temp_file ADD COLUMN checksum INTEGER;
)sql";

// The column is plain TEXT with no JSON check, so a malformed object is not rejected by SQLite.
// Existing export rows read NULL.
constexpr std::string_view export_made_sql =
    R"sql(-- Quillet app.db, migration 0007_export_made: what a running export made in its folder, as a
-- JSON object written as it makes it (the folder's device and inode, its own folder's name, device
-- and inode, each file it named with the file's device and inode), so that the next start removes
-- what a killed export made and nothing else. NULL for exports that made nothing yet.
ALTER TABLE export ADD COLUMN made TEXT;
)sql";

}  // namespace

// Entries are listed in the order they are applied, and each pairs a header name with its script.
// Both views refer to constexpr data with static storage, so they stay valid for the whole
// program. The bound 6 is written both here and in the header's extern declaration, and it must
// change in both places when a migration is added.
const Migration all[6] = {
    {init_name, init_sql},
    {by_clock_name, by_clock_sql},
    {drift_error_name, drift_error_sql},
    {written_time_name, written_time_sql},
    {analysis_checksum_name, analysis_checksum_sql},
    {export_made_name, export_made_sql},
};

}  // namespace quillet::migrations
