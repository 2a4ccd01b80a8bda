/*
 * Tests `Db::open` and the schema it migrates to. `make_v0001` writes a database at the first
 * migration from a SQL script in the source tree, optionally running extra SQL with foreign keys
 * off to plant orphan or clashing rows. `dump()` turns a query's rows into text so whole tables
 * can be compared before and after an open. The open tests check the full migration list, that a
 * second open changes nothing, that an upgrade keeps every row, and that a failed migration leaves
 * nothing behind and is retried on the next open. The fixture tests then try the CHECK, UNIQUE,
 * foreign-key and cascade rules one statement at a time.
 */
#include "db_test_util.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quillet {
namespace {

using testing::DbFixture;
using testing::TempDir;

// Every row of a query, each as its columns' quote() texts joined by '|'.
std::vector<std::string> dump(sql::Connection& c, std::string_view query) {
    // Only column 0 is read, so callers join their columns into one text. A NULL text becomes "?",
    // and a failed step ends the loop as if the rows had run out.
    std::vector<std::string> rows;
    auto st = c.prepare(query);
    EXPECT_TRUE(st) << st.error().message;
    // A query that fails to prepare records a failure and gives no rows.
    if (!st) return rows;
    while (st->step().value_or(false)) rows.push_back(st->text(0).value_or("?"));
    return rows;
}

// All 31 clip columns of every clip, in table order, as SQL literals.
constexpr std::string_view all_clip_columns =
    "SELECT quote(id)||'|'||quote(track_id)||'|'||quote(file_path)||'|'||quote(display_name)||'|'||"
    "quote(kind)||'|'||quote(duration_s)||'|'||quote(fps_num)||'|'||quote(fps_den)||'|'||"
    "quote(fps_assumed)||'|'||quote(sample_rate)||'|'||quote(channels)||'|'||quote(has_audio)||'|'||"
    "quote(has_video_preview)||'|'||quote(width)||'|'||quote(height)||'|'||quote(is_spanned)||'|'||"
    "quote(spanned_parts)||'|'||quote(file_size)||'|'||quote(file_mtime)||'|'||quote(recorded_at)||'|'||"
    "quote(sort_order)||'|'||quote(sync_status)||'|'||quote(sync_offset_s)||'|'||"
    "quote(sync_confidence)||'|'||quote(sync_group_id)||'|'||quote(drift_ppm)||'|'||"
    "quote(drift_corrected)||'|'||quote(drift_audio_path)||'|'||quote(use_corrected_audio)||'|'||"
    "quote(created_at)||'|'||quote(updated_at) FROM clip ORDER BY id";

// Writes the first-release database (only 0001_init applied) from the SQL script of the tests,
// with `extra` run afterwards with foreign keys off.
std::filesystem::path make_v0001(const std::filesystem::path& dir, std::string_view extra = "") {
    // Opens app.db in the folder with default options.
    const auto path = dir / "app.db";
    auto c = sql::Connection::open(path.string(), {});
    EXPECT_TRUE(c);
    // The script is read from QUILLET_SOURCE_DIR at run time, so the test needs the source tree.
    // An empty read fails the test.
    const auto script =
        testing::read_text(std::filesystem::path(QUILLET_SOURCE_DIR) / "desktop/tests/database/data/app_db_0001.sql");
    EXPECT_FALSE(script.empty());
    // Running the script inside one transaction gives a single commit.
    auto r = c->exec("BEGIN;" + script + "COMMIT;");  // one commit keeps the set-up quick
    EXPECT_TRUE(r) << r.error().message;
    if (!extra.empty()) {
        // The foreign_keys setting applies to this connection only, so the extra rows may
        // reference missing parents without it carrying over to later opens of the file.
        r = c->exec(fmt::format("PRAGMA foreign_keys=OFF; {}", extra));
        EXPECT_TRUE(r) << r.error().message;
    }
    return path;
}

// Migration names in rowid order, that is, the order they were recorded.
std::vector<std::string> migration_rows(sql::Connection& c) {
    return dump(c, "SELECT name FROM _migration ORDER BY rowid");
}

// Every migration, in the order they apply: the rows of a database that is up to date.
const std::vector<std::string> all_migrations = {"0001_init",         "0003_by_clock",          "0004_drift_error",
                                                 "0005_written_time", "0006_analysis_checksum", "0007_export_made"};

// Open creates the missing a/b folders. The test checks that the recorded migrations equal
// `migration_names()`, that the table and index lists are exact, and that clip columns come in
// table order with drift_error after updated_at. It also checks foreign keys on, WAL journal mode,
// and no triggers or views.
TEST(db_open, creates_missing_folders_and_the_full_schema) {
    TempDir dir;
    const auto path = dir.path() / "a" / "b" / "app.db";
    auto db = Db::open(path);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_TRUE(std::filesystem::exists(path));
    auto& c = db->connection();
    EXPECT_EQ(migration_rows(c), all_migrations);
    const auto names = migration_names();
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), all_migrations);
    EXPECT_EQ(dump(c, "SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name"),
              (std::vector<std::string>{"_migration", "clip", "export", "job", "preference", "project", "sync_match",
                                        "sync_run", "temp_file", "track"}));
    EXPECT_EQ(dump(c, "SELECT name FROM sqlite_schema WHERE type='index' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
              (std::vector<std::string>{"clip_group_idx", "clip_status_idx", "clip_track_idx", "export_project_idx",
                                        "job_one_active_per_project", "job_project_idx", "sync_match_a_idx",
                                        "sync_match_b_idx", "sync_match_run_idx", "sync_run_project_idx",
                                        "temp_file_clip_idx", "track_project_idx"}));
    const auto columns = dump(c, "SELECT group_concat(name, ',') FROM pragma_table_info('clip')");
    EXPECT_EQ(columns, (std::vector<std::string>{"id,track_id,file_path,display_name,kind,duration_s,fps_num,fps_den,"
                                                 "fps_assumed,sample_rate,channels,has_audio,has_video_preview,width,"
                                                 "height,is_spanned,spanned_parts,file_size,file_mtime,recorded_at,"
                                                 "sort_order,sync_status,sync_offset_s,sync_confidence,sync_group_id,"
                                                 "drift_ppm,drift_corrected,drift_audio_path,use_corrected_audio,"
                                                 "created_at,updated_at,drift_error"}));
    EXPECT_EQ(dump(c, "SELECT group_concat(name, ',') FROM pragma_table_info('temp_file')"),
              (std::vector<std::string>{"id,clip_id,kind,path,size_bytes,created_at,modified_ns,checksum"}));
    // foreign_keys is a per-connection setting, so this checks that `Db::open` turned it on for
    // the connection it returns.
    EXPECT_EQ(dump(c, "SELECT CAST(foreign_keys AS TEXT) FROM pragma_foreign_keys"), std::vector<std::string>{"1"});
    EXPECT_EQ(dump(c, "SELECT journal_mode FROM pragma_journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(dump(c, "SELECT count(*)||'' FROM sqlite_schema WHERE type IN ('trigger','view')"),
              std::vector<std::string>{"0"});
}

// The first open migrates the v0001 file. The second must apply nothing, so the names with their
// applied_at stamps and every clip column must read back identically.
TEST(db_open, reopening_applies_nothing_and_keeps_every_row) {
    TempDir dir;
    const auto path = make_v0001(dir.path());
    std::vector<std::string> migrations, clips;
    {
        auto db = Db::open(path);
        ASSERT_TRUE(db) << db.error().message;
        migrations = dump(db->connection(), "SELECT name||applied_at FROM _migration ORDER BY rowid");
        clips = dump(db->connection(), all_clip_columns);
    }
    auto db = Db::open(path);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(dump(db->connection(), "SELECT name||applied_at FROM _migration ORDER BY rowid"), migrations);
    EXPECT_EQ(dump(db->connection(), all_clip_columns), clips);
}

// The snapshot is taken through a plain connection, so it sees the file before any migration runs.
// After the upgrade, clips, temp files, sync matches and sync runs must compare equal, as text, to
// that snapshot.
TEST(db_open, upgrades_a_first_release_file_keeping_every_row_and_column) {
    TempDir dir;
    const auto path = make_v0001(dir.path());
    std::vector<std::string> before_clips, before_temp, before_match, before_run;
    {
        auto c = sql::Connection::open(path.string(), {});
        ASSERT_TRUE(c);
        before_clips = dump(*c, all_clip_columns);
        before_temp = dump(*c, "SELECT id||clip_id||kind||path||size_bytes||created_at FROM temp_file ORDER BY id");
        before_match =
            dump(*c, "SELECT id||sync_run_id||clip_a_id||clip_b_id||offset_s||confidence||accepted FROM sync_match");
        before_run = dump(*c, "SELECT id||job_id||clips_total||engine_version FROM sync_run");
        ASSERT_EQ(before_clips.size(), 2u);
    }
    auto db = Db::open(path);
    ASSERT_TRUE(db) << db.error().message;
    auto& c = db->connection();
    EXPECT_EQ(migration_rows(c), all_migrations);
    EXPECT_EQ(dump(c, all_clip_columns), before_clips);
    EXPECT_EQ(dump(c, "SELECT id||clip_id||kind||path||size_bytes||created_at FROM temp_file ORDER BY id"),
              before_temp);
    EXPECT_EQ(dump(c, "SELECT id||sync_run_id||clip_a_id||clip_b_id||offset_s||confidence||accepted FROM sync_match"),
              before_match);
    EXPECT_EQ(dump(c, "SELECT id||job_id||clips_total||engine_version FROM sync_run"), before_run);
    // The new status is allowed, and the references still cascade to the rebuilt table.
    ASSERT_TRUE(c.execute("UPDATE clip SET sync_status='by_clock', sync_offset_s=3.0 WHERE id='c2'"));
    // Deleting c1 leaves only f2 in temp_file and removes every sync_match, so the references
    // still cascade after the upgrade.
    ASSERT_TRUE(c.execute("DELETE FROM clip WHERE id='c1'"));
    EXPECT_EQ(dump(c, "SELECT id FROM temp_file"), std::vector<std::string>{"f2"});
    EXPECT_TRUE(dump(c, "SELECT id FROM sync_match").empty());
}

TEST(db_open, failed_foreign_key_check_rolls_the_migration_back) {
    TempDir dir;
    // A temp_file row whose clip is gone (written while foreign keys were off).
    const auto path =
        make_v0001(dir.path(), "INSERT INTO temp_file(id,clip_id,kind,path) VALUES ('fx','ghost','peaks','/tmp/x');");
    // The orphan temp_file row makes 0003_by_clock's foreign key check fail. Opening twice shows
    // the failure repeats the same way instead of leaving a half-applied state.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto db = Db::open(path);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().message, "migration 0003_by_clock: foreign key check failed in table temp_file");
        EXPECT_EQ(db.error().primary(), 19);
    }
    {
        // Nothing of the migration stayed: no record, and the old status check still holds.
        auto c = sql::Connection::open(path.string(), {});
        ASSERT_TRUE(c);
        // Only 0001_init is recorded, and the old status CHECK without 'by_clock' still refuses
        // the update, so the migration's changes were rolled back.
        EXPECT_EQ(migration_rows(*c), std::vector<std::string>{"0001_init"});
        auto r = c->execute("UPDATE clip SET sync_status='by_clock', sync_offset_s=1.0 WHERE id='c2'");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message,
                  "CHECK constraint failed: sync_status IN ('unsynced','synced','failed','too_short','no_audio')");
        // Deleting the orphan removes the cause, so the next open applies every migration.
        ASSERT_TRUE(c->execute("DELETE FROM temp_file WHERE id='fx'"));
    }
    auto db = Db::open(path);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(migration_rows(db->connection()), all_migrations);
}

// A clip table made by hand makes 0001_init fail on CREATE TABLE clip, after it has already
// created project and track.
TEST(db_open, failed_first_migration_leaves_no_tables) {
    TempDir dir;
    const auto path = dir.path() / "app.db";
    {
        // A table that makes the first migration fail half-way (after project and track).
        auto c = sql::Connection::open(path.string(), {});
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->exec("CREATE TABLE clip(x)"));
    }
    auto db = Db::open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "table clip already exists");
    {
        auto c = sql::Connection::open(path.string(), {});
        ASSERT_TRUE(c);
        // Only _migration and the hand-made clip table remain, and no migration is recorded.
        // project and track were rolled back with the failed migration.
        EXPECT_EQ(dump(*c, "SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name"),
                  (std::vector<std::string>{"_migration", "clip"}));
        EXPECT_TRUE(migration_rows(*c).empty());
        ASSERT_TRUE(c->exec("DROP TABLE clip"));
    }
    // Once the cause is gone the next start succeeds instead of failing on "table project
    // already exists" forever.
    auto again = Db::open(path);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(migration_rows(again->connection()), all_migrations);
}

// A clip_new table planted beside a v0001 file makes a later migration fail.
TEST(db_open, failed_later_migration_is_retried_on_the_next_open) {
    TempDir dir;
    const auto path = make_v0001(dir.path(), "CREATE TABLE clip_new(x);");
    auto db = Db::open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "table clip_new already exists");
    {
        auto c = sql::Connection::open(path.string(), {});
        ASSERT_TRUE(c);
        // After the failure only 0001_init is recorded and both script clips are still there.
        // Dropping clip_new lets the retry succeed.
        EXPECT_EQ(migration_rows(*c), std::vector<std::string>{"0001_init"});
        EXPECT_EQ(dump(*c, "SELECT count(*)||'' FROM clip"), std::vector<std::string>{"2"});
        ASSERT_TRUE(c->exec("DROP TABLE clip_new"));
    }
    auto again = Db::open(path);
    ASSERT_TRUE(again) << again.error().message;
}

TEST(db_open, opens_an_in_memory_database_for_tests) {
    // ":memory:" is SQLite's name for a database held in memory; it is migrated in full on every
    // open.
    auto db = Db::open(":memory:");
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(migration_rows(db->connection()), all_migrations);
}

TEST(db_open, unopenable_path_fails_with_sqlites_message) {
    TempDir dir;
    // Opening a folder fails with SQLite's own message, passed through unchanged.
    auto db = Db::open(dir.path());  // a folder, not a file
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "unable to open database file");
}

class db_schema : public DbFixture {};

// Statements run in order against clips c1 and c2 of t1 and run r1. An empty error text means the
// statement must succeed. Accepted cases change the rows later cases meet. For example, f2 stores
// path '/t2', so f3's insert fails on temp_file.path. fps_num=25 alone fails fps_pair because
// fps_den stays null. Every statement using job id 'j1' fails, so the id can be reused. The
// sync_status message lists 'by_clock' because the fixture's schema is fully migrated.
TEST_F(db_schema, constraints_refuse_bad_rows) {
    add_project("p1");
    add_track("t1", "p1");
    add_clip("c1", "t1");
    add_clip("c2", "t1");
    exec("INSERT INTO sync_run(id,project_id,drift_correction,engine_version) VALUES ('r1','p1',0,'0.4.0')");
    struct Case {
        const char* sql_text;
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        // offset_iff_placed: an offset exactly when the clip is placed, by sound or by clock.
        {"UPDATE clip SET sync_status='synced' WHERE id='c1'", "CHECK constraint failed: offset_iff_placed"},
        {"UPDATE clip SET sync_status='by_clock' WHERE id='c1'", "CHECK constraint failed: offset_iff_placed"},
        {"UPDATE clip SET sync_offset_s=1.0 WHERE id='c1'", "CHECK constraint failed: offset_iff_placed"},
        {"UPDATE clip SET sync_status='failed', sync_offset_s=1.0 WHERE id='c1'",
         "CHECK constraint failed: offset_iff_placed"},
        {"UPDATE clip SET sync_status='by_clock', sync_offset_s=1.0 WHERE id='c1'", ""},
        {"UPDATE clip SET sync_status='synced', sync_offset_s=0.0 WHERE id='c2'", ""},
        {"UPDATE clip SET sync_status='lost' WHERE id='c1'",
         "CHECK constraint failed: sync_status IN ('unsynced','synced','by_clock','failed','too_short','no_audio')"},
        {"UPDATE clip SET fps_num=25 WHERE id='c1'", "CHECK constraint failed: fps_pair"},
        {"UPDATE clip SET fps_den=1 WHERE id='c1'", "CHECK constraint failed: fps_pair"},
        {"UPDATE clip SET drift_corrected=1 WHERE id='c1'", "CHECK constraint failed: drift_audio_iff_corrected"},
        {"UPDATE clip SET drift_audio_path='/x.wav' WHERE id='c1'",
         "CHECK constraint failed: drift_audio_iff_corrected"},
        {"UPDATE clip SET duration_s=0 WHERE id='c1'", "CHECK constraint failed: duration_s > 0"},
        {"UPDATE clip SET kind='image' WHERE id='c1'", "CHECK constraint failed: kind IN ('video','audio')"},
        {"UPDATE clip SET has_audio=2 WHERE id='c1'", "CHECK constraint failed: has_audio IN (0,1)"},
        {"UPDATE clip SET file_path='/m/c1' WHERE id='c2'", "UNIQUE constraint failed: clip.track_id, clip.file_path"},
        {"INSERT INTO clip(id,track_id,file_path,display_name,kind,duration_s) VALUES ('c9','nope','/z','z','audio',1)",
         "FOREIGN KEY constraint failed"},
        {"UPDATE track SET volume=1.01 WHERE id='t1'", "CHECK constraint failed: volume BETWEEN 0 AND 1"},
        {"UPDATE track SET muted=-1 WHERE id='t1'", "CHECK constraint failed: muted IN (0,1)"},
        {"UPDATE track SET source_kind='usb' WHERE id='t1'",
         "CHECK constraint failed: source_kind IN "
         "('folder','card_avchd','card_p2','card_xdcam','card_dcim','card_canonxf','nle','manual')"},
        {"INSERT INTO track(id,project_id,name,kind) VALUES ('t9','nope','n','audio')",
         "FOREIGN KEY constraint failed"},
        {"UPDATE project SET drift_correction=2", "CHECK constraint failed: drift_correction IN (0,1)"},
        {"INSERT INTO temp_file(id,clip_id,kind,path) VALUES ('f1','c1','wav','/t1')",
         "CHECK constraint failed: kind IN ('pcm8k','features','peaks','drift_wav','thumb')"},
        {"INSERT INTO temp_file(id,clip_id,kind,path) VALUES ('f2','c1','thumb','/t2')", ""},
        {"INSERT INTO temp_file(id,clip_id,kind,path) VALUES ('f3','c2','pcm8k','/t2')",
         "UNIQUE constraint failed: temp_file.path"},
        {"INSERT INTO job(id,project_id,kind,progress) VALUES ('j1','p1','prepare',1.5)",
         "CHECK constraint failed: progress BETWEEN 0 AND 1"},
        {"INSERT INTO job(id,project_id,kind) VALUES ('j1','p1','render')",
         "CHECK constraint failed: kind IN ('prepare','sync','export','purge_temp','thumbs')"},
        {"INSERT INTO job(id,project_id,kind,status) VALUES ('j1','p1','sync','paused')",
         "CHECK constraint failed: status IN ('queued','running','done','failed','cancelled')"},
        {"INSERT INTO job(id,kind) VALUES ('j0','purge_temp')", ""},  // a job without a project
        {"INSERT INTO sync_match(id,sync_run_id,clip_a_id,clip_b_id,offset_s,confidence) VALUES "
         "('m1','r1','c1','c1',0,1)",
         "CHECK constraint failed: clip_a_id <> clip_b_id"},
        {"INSERT INTO sync_run(id,project_id,drift_correction) VALUES ('r2','p1',0)",
         "NOT NULL constraint failed: sync_run.engine_version"},
        {"INSERT INTO export(id,project_id,format,output_dir) VALUES ('e1','p1','avid','/o')",
         "CHECK constraint failed: format IN ('premiere','fcpx','resolve','vegas','audio_files','video_files')"},
        {"INSERT INTO export(id,project_id,format,output_dir,status) VALUES ('e1','p1','fcpx','/o','queued')",
         "CHECK constraint failed: status IN ('running','done','failed')"},
        {"INSERT INTO preference(key,value) VALUES ('k',NULL)", "NOT NULL constraint failed: preference.value"},
    };
    for (const auto& tc : cases) {
        auto r = conn().execute(tc.sql_text);
        // GoogleTest builds the streamed message only when the expectation fails, so `r.error()`
        // is read only from a failed result.
        if (tc.error[0] == '\0')
            EXPECT_TRUE(r) << tc.sql_text << ": " << r.error().message;
        else {
            ASSERT_FALSE(r) << tc.sql_text;
            EXPECT_EQ(r.error().message, tc.error) << tc.sql_text;
        }
    }
}

// Among queued or running jobs, project_id and kind must be unique for sync and export jobs. s1,
// queued, blocks s2 and s3. s4 (done) and s5 (another project) pass. Exports are counted apart
// from syncs, and prepare jobs are not limited.
TEST_F(db_schema, one_active_sync_and_export_job_per_project) {
    add_project("p1");
    add_project("p2");
    struct Case {
        const char* id;
        const char* project;
        const char* kind;
        const char* status;
        bool ok;
    };
    const Case cases[] = {
        {"s1", "p1", "sync", "queued", true},
        {"s2", "p1", "sync", "queued", false},  // a second active sync job
        {"s3", "p1", "sync", "running", false},
        {"s4", "p1", "sync", "done", true},       // finished jobs do not count
        {"s5", "p2", "sync", "running", true},    // another project
        {"x1", "p1", "export", "running", true},  // exports are counted apart from syncs
        {"x2", "p1", "export", "queued", false},
        {"q1", "p1", "prepare", "queued", true},  // prepare jobs are not limited
        {"q2", "p1", "prepare", "queued", true},
    };
    for (const auto& tc : cases) {
        auto r = conn().execute("INSERT INTO job(id,project_id,kind,status) VALUES (?1,?2,?3,?4)", tc.id, tc.project,
                                tc.kind, tc.status);
        EXPECT_EQ(r.has_value(), tc.ok) << tc.id;
        // The message is checked only for an expected failure. An unexpected success has already
        // failed the check above.
        if (!tc.ok && !r) {
            EXPECT_EQ(r.error().message, "UNIQUE constraint failed: job.project_id, job.kind");
        }
    }
    // Once the active sync job ends, a new one may be queued.
    exec("UPDATE job SET status='failed' WHERE id='s1'");
    exec("INSERT INTO job(id,project_id,kind) VALUES ('s6','p1','sync')");
}

// Sets up two projects with clips, temp files, jobs, a sync run with matches, and exports, then
// deletes rows step by step, checking what cascades and what only loses its reference.
TEST_F(db_schema, deletes_cascade_and_job_references_are_cleared) {
    add_project("p1");
    add_project("p2");
    add_track("t1", "p1");
    add_track("t2", "p2");
    add_clip("c1", "t1");
    add_clip("c2", "t1");
    add_clip("c3", "t2");
    exec(
        "INSERT INTO temp_file(id,clip_id,kind,path) VALUES ('f1','c1','features','/f1'), "
        "('f3','c3','features','/f3')");
    exec("INSERT INTO job(id,project_id,kind,status) VALUES ('j1','p1','sync','done'), ('j2','p2','export','done')");
    exec(
        "INSERT INTO sync_run(id,project_id,job_id,drift_correction,engine_version) VALUES ('r1','p1','j1',0,'0.4.0')");
    exec(
        "INSERT INTO sync_match(id,sync_run_id,clip_a_id,clip_b_id,offset_s,confidence) VALUES "
        "('m1','r1','c1','c2',1,9), ('m2','r1','c2','c1',-1,9)");
    exec(
        "INSERT INTO export(id,project_id,job_id,format,output_dir) VALUES ('e1','p1','j1','premiere','/o'), "
        "('e2','p2','j2','fcpx','/o')");

    // A clip takes its temp files and every match naming it, on either side.
    exec("DELETE FROM clip WHERE id='c2'");
    // c2 is clip_b in m1 and clip_a in m2, so both matches go. Temp files f1 and f3 stay, since
    // neither belongs to c2.
    EXPECT_EQ(count("sync_match"), 0);
    EXPECT_EQ(count("temp_file"), 2);
    // Deleting a job keeps its run and export, without the reference.
    exec("DELETE FROM job WHERE id='j2'");
    // Deleting a job sets export.job_id to NULL and keeps the export row.
    EXPECT_EQ(scalar("SELECT quote(job_id) FROM export WHERE id='e2'"), "NULL");
    exec("DELETE FROM job WHERE id='j1'");
    EXPECT_EQ(scalar("SELECT quote(job_id) FROM sync_run WHERE id='r1'"), "NULL");
    // Deleting a sync run takes its matches.
    exec(
        "INSERT INTO sync_match(id,sync_run_id,clip_a_id,clip_b_id,offset_s,confidence) VALUES "
        "('m3','r1','c1','c3',1,9)");
    exec("DELETE FROM sync_run WHERE id='r1'");
    EXPECT_EQ(count("sync_match"), 0);
    // Deleting a project takes everything of it and nothing of the other.
    exec("INSERT INTO job(id,project_id,kind) VALUES ('j3','p1','prepare')");
    exec("INSERT INTO sync_run(id,project_id,drift_correction,engine_version) VALUES ('r2','p1',1,'0.4.0')");
    exec(
        "INSERT INTO sync_match(id,sync_run_id,clip_a_id,clip_b_id,offset_s,confidence) VALUES "
        "('m4','r2','c1','c3',1,9)");
    // Deleting p1 removes its tracks, clips, temp files, jobs and sync run. m4 goes as well,
    // though it names c3 of p2. Export e1 of p1 goes, while e2, track t2, clip c3 and temp file f3
    // of p2 stay. j1 and j2 were deleted earlier, so no job is left.
    exec("DELETE FROM project WHERE id='p1'");
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM track"), "t2");
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM clip"), "c3");
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM temp_file"), "f3");
    EXPECT_EQ(count("job"), 0);
    EXPECT_EQ(count("sync_run"), 0);
    EXPECT_EQ(count("sync_match"), 0);
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM export"), "e2");
}

}  // namespace
}  // namespace quillet
