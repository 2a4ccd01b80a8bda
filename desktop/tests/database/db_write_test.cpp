/*
 * Runs the database write functions against a real SQLite database and reads back what each one
 * stored, either through raw SQL on the fixture's connection or through the matching db:: readers.
 * Most tests first build a project, tracks and clips with the fixture helpers or with plain
 * INSERTs, then call one writer and compare a group_concat string of the affected rows. Errors are
 * checked by their exact SQLite message, so a renamed CHECK constraint or a changed error text
 * breaks these expectations. ConnectionTestAccess exposes the raw sqlite3 handle, which the import
 * test uses to count commits. The last test opens its own database without the fixture to provoke
 * a full disk.
 */
#include "db_test_util.hpp"

#include "quillet/database/copies.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

namespace quillet {
namespace sql {
// Reads Connection's private db_ handle so a test can install SQLite callbacks, such as the commit
// hook in the import test, directly on the connection the writers use.
struct ConnectionTestAccess {
    static sqlite3* raw(Connection& c) { return c.db_; }
};
}  // namespace sql

namespace {

using synccore::ClipResult;
using synccore::ClipStatus;
using synccore::PairResult;

// Fixture for the write tests: each test starts from the fixture's database and reaches it through
// access(), exec(), scalar() and count().
class db_write : public testing::DbFixture {
  protected:
    // The project p1 with tracks t1 and t2 and clips c1, c2 (t1) and c3 (t2).
    void small_project() {
        add_project("p1");
        add_track("t1", "p1");
        // The third argument is the track's sort order, as the set_track_order test shows when its
        // untouched track keeps 7.
        add_track("t2", "p1", 1);
        add_clip("c1", "t1");
        add_clip("c2", "t1", 1);
        add_clip("c3", "t2");
    }
    // Builds a stereo audio clip on t1 with a 12.5 s duration, which later expectations such as
    // "folder|12.5|48000|2" rely on. Tests change single fields before inserting; file_size is
    // left unset so the writer must stat the path.
    db::NewClip new_clip(std::filesystem::path path) {
        db::NewClip c;
        c.track_id = "t1";
        c.path = std::move(path);
        c.kind = ClipKind::Audio;
        c.duration_s = 12.5;
        c.has_audio = true;
        c.sample_rate = 48000;
        c.channels = 2;
        return c;
    }
};

TEST(new_id, is_a_random_version_4_uuid) {
    // The third group must start with 4 and the fourth group with 8, 9, a or b, all in lowercase
    // hex.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = new_id();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // A thousand distinct strings in the set means none of the draws repeated.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(db_write, create_rename_and_drift_switch_of_a_project) {
    // A new project gets a 36-character id, the name Untitled, drift correction on and no file
    // path.
    auto p = db::create_project(access());
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->id.size(), 36u);
    EXPECT_EQ(p->name, "Untitled");
    EXPECT_TRUE(p->drift_correction);
    EXPECT_EQ(p->file_path, std::nullopt);

    // Backdates the stamp so the check below can tell that the rename or the drift switch rewrote
    // updated_at.
    exec("UPDATE project SET updated_at='2000-01-01T00:00:00.000Z'");
    ASSERT_TRUE(db::rename_project(access(), p->id, "Wedding"));
    ASSERT_TRUE(db::set_drift_correction(access(), p->id, false));
    auto q = db::project(access(), p->id);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->name, "Wedding");
    EXPECT_FALSE(q->drift_correction);
    const std::string updated = scalar("SELECT updated_at FROM project");
    EXPECT_NE(updated, "2000-01-01T00:00:00.000Z");
    // The stamp must be UTC with exactly three fractional digits.
    EXPECT_TRUE(std::regex_match(updated, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << updated;
    // Unknown ids change nothing and succeed.
    EXPECT_TRUE(db::rename_project(access(), "nope", "x"));
}

TEST_F(db_write, insert_track_stores_paths_as_lossy_text) {
    add_project("p1");
    // The path holds the byte \xff, which is not valid UTF-8, so it cannot be stored as text
    // unchanged.
    ASSERT_TRUE(db::insert_track(access(), "t1", "p1", "Cam A", ClipKind::Video, "card_p2",
                                 std::filesystem::path("/media/CAM\xff/P2"), 3));
    ASSERT_TRUE(db::insert_track(access(), "t2", "p1", "Files", ClipKind::Audio, "manual", std::nullopt, 4));
    auto t = db::tracks(access(), "p1");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 2u);
    // Reading back yields the lossy text: the invalid byte has been replaced by the sequence given
    // here, not kept.
    EXPECT_EQ((*t)[0].source_path, std::optional<std::string>("/media/CAM\xef\xbf\xbd/P2"));
    EXPECT_EQ((*t)[0].source_kind, "card_p2");
    EXPECT_EQ((*t)[0].sort_order, 3);
    // The manual track was inserted without a source path, so NULL comes back as nullopt.
    EXPECT_EQ((*t)[1].source_path, std::nullopt);
    // A kind outside the enum has no stored text, which the CHECK refuses.
    auto bad = db::insert_track(access(), "t3", "p1", "X", static_cast<ClipKind>(7), "folder", std::nullopt, 0);
    ASSERT_FALSE(bad);
    // The error text is SQLite's own message, which includes the constraint's expression.
    EXPECT_EQ(bad.error(), "CHECK constraint failed: kind IN ('video','audio')");
}

// Ordering three of four tracks with a base of 0 gives the listed ids sort orders -3, -2 and -1 in
// list order, all below 0, while the unlisted d keeps its 7.
TEST_F(db_write, set_track_order_places_tracks_below_lowest_in_list_order) {
    add_project("p1");
    for (auto id : {"a", "b", "c", "d"}) add_track(id, "p1", 7);
    ASSERT_TRUE(db::set_track_order(access(), {"a", "b", "c"}, 0));
    // Ordering by id in the subquery makes the concatenation deterministic.
    EXPECT_EQ(scalar("SELECT group_concat(id||'='||sort_order, ' ') FROM (SELECT * FROM track ORDER BY id)"),
              "a=-3 b=-2 c=-1 d=7");
}

TEST_F(db_write, update_track_writes_only_present_fields_with_volume_clamped) {
    add_project("p1");
    add_track("t1", "p1", 4, "Cam");
    // A volume of 0.5 and an old stamp make both clamping and any stamp rewrite visible in row().
    exec("UPDATE track SET volume=0.5, updated_at='2000-01-01T00:00:00.000Z'");
    // Joins name, muted, volume, sort order and updated_at into one string so each case compares a
    // whole row.
    auto row = [&] {
        return scalar("SELECT name||'|'||muted||'|'||volume||'|'||sort_order||'|'||updated_at FROM track");
    };
    const auto none = std::nullopt;
    struct Case {
        TrackPatch patch;
        std::string expected;
    };
    // The cases run one after another on the same row, so a later case still sees the muted=1 left
    // by the case before it.
    const Case cases[] = {
        {{none, none, none, none}, "Cam|0|0.5|4|2000-01-01T00:00:00.000Z"},  // an empty patch runs nothing
        {{none, true, none, none}, "Cam|1|0.5|4|2000-01-01T00:00:00.000Z"},
        {{none, none, 1.7, none}, "Cam|1|1.0|4|2000-01-01T00:00:00.000Z"},
        {{none, none, -0.2, none}, "Cam|1|0.0|4|2000-01-01T00:00:00.000Z"},
    };
    for (const auto& tc : cases) {
        ASSERT_TRUE(db::update_track(access(), "t1", tc.patch));
        EXPECT_EQ(row(), tc.expected);
    }
    TrackPatch all;
    all.name = "Boom";
    all.muted = false;
    all.volume = 0.25;
    all.sort_order = -2;
    ASSERT_TRUE(db::update_track(access(), "t1", all));
    // Even a patch with every field leaves updated_at at its old value, so update_track never
    // writes the stamp.
    EXPECT_EQ(row(), "Boom|0|0.25|-2|2000-01-01T00:00:00.000Z");
}

TEST_F(db_write, delete_track_takes_its_clips) {
    small_project();
    // An analysis file row tied to c1, to show that deleting the track also removes the file rows
    // of its clips.
    exec("INSERT INTO temp_file(id,clip_id,kind,path) VALUES ('f1','c1','features','/f1')");
    ASSERT_TRUE(db::delete_track(access(), "t1"));
    // Both of t1's clips are gone and only t2's c3 is left.
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM clip"), "c3");
    EXPECT_EQ(count("temp_file"), 0);
    ASSERT_TRUE(db::delete_clip(access(), "c3"));
    EXPECT_EQ(count("clip"), 0);
}

// The copy test sees the project's clips as their rows record them, and a new clip as writing it
// would record it: its size as given, else read from the file now.
TEST_F(db_write, copy_facts_of_the_project_and_of_a_new_clip) {
    add_project("p1");
    add_project("p2");
    add_track("t1", "p1");
    add_track("t9", "p2");
    // c2 has a NULL size, which the facts report as an unknown size, printed as "?"; c9 belongs to
    // p2 and must not appear.
    exec(
        "INSERT INTO clip(id,track_id,file_path,display_name,kind,duration_s,file_size) VALUES "
        "('c1','t1','/cardA/CLIP0001.MOV','CLIP0001.MOV','video',60.0,100),"
        "('c2','t1','/rec/T1.WAV','T1.WAV','audio',0.001,NULL),"
        "('c9','t9','/elsewhere/X.MOV','X.MOV','video',5.0,7)");
    const auto facts = db::project_copy_facts(access(), "p1");
    ASSERT_TRUE(facts) << facts.error();
    std::vector<std::string> seen;
    for (const auto& f : *facts)
        seen.push_back(fmt::format("{} {} {} {} {}", to_text(f.kind), f.path, f.display_name,
                                   f.size_bytes ? std::to_string(*f.size_bytes) : "?", f.duration_s));
    // Sorting makes the comparison independent of the order in which the facts are returned.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"audio /rec/T1.WAV T1.WAV ? 0.001",
                                              "video /cardA/CLIP0001.MOV CLIP0001.MOV 100 60"}));

    // A 100-byte file in a different folder whose name differs only in case from the project's
    // video clip.
    const auto on_disk = testing::write_file(dir.path() / "cardB" / "clip0001.mov", 100);
    auto clip = new_clip(on_disk);
    // With no file_size given, copy_facts reads the 100 bytes from the file on disk.
    EXPECT_EQ(db::copy_facts(clip).size_bytes, 100);
    clip.file_size = 90;  // the size it had when probed
    EXPECT_EQ(db::copy_facts(clip).size_bytes, 90);
    // A path that does not exist and no stored size leave the size unknown rather than an error.
    EXPECT_EQ(db::copy_facts(new_clip(dir.path() / "gone.mov")).size_bytes, std::nullopt);
}

TEST_F(db_write, insert_clip_twice_inserts_one_row) {
    add_project("p1");
    add_track("t1", "p1");
    // new_clip sets no creation time, so the recorded_at expected below is taken from the date and
    // time in this file name.
    const auto file = testing::write_file(dir.path() / "VID_20230512_143015.mp4", 321);
    auto c = new_clip(file);
    c.kind = ClipKind::Video;
    c.fps = std::pair<int64_t, int64_t>{30000, 1001};
    c.width = 1920;
    c.height = 1080;
    c.has_video_preview = true;
    c.sort_order = 4;
    // insert_clip reports how many rows it wrote: 1 the first time, 0 for the same clip again,
    // which is not an error.
    EXPECT_EQ(db::insert_clip(access(), c), 1);
    EXPECT_EQ(db::insert_clip(access(), c), 0);
    ASSERT_EQ(count("clip"), 1);
    auto rows = db::clips(access(), "p1");
    ASSERT_TRUE(rows);
    const ClipRow& r = rows->front();
    EXPECT_EQ(r.display_name, "VID_20230512_143015.mp4");
    EXPECT_EQ(r.file_path, file.string());
    EXPECT_EQ(r.duration_s, 12.5);
    EXPECT_EQ(r.fps_num, 30000);
    EXPECT_EQ(r.fps_den, 1001);
    EXPECT_EQ(r.sample_rate, 48000);
    EXPECT_EQ(r.channels, 2);
    EXPECT_EQ(r.width, 1920);
    EXPECT_TRUE(r.has_video_preview);
    EXPECT_EQ(r.sort_order, 4);
    // file_size was unset, so the 321 bytes come from the file written above.
    EXPECT_EQ(r.file_size, 321);
    EXPECT_EQ(r.recorded_at, std::optional<std::string>("2023-05-12T14:30:15"));
    // A newly inserted clip starts unsynced.
    EXPECT_EQ(r.sync_status, SyncStatus::Unsynced);
}

TEST_F(db_write, insert_clip_stores_floors_and_nulls) {
    add_project("p1");
    add_track("t1", "p1");
    // None of these paths exist, so every row below keeps a NULL file_size.
    auto zero = new_clip("/no/such/zero.wav");
    // A duration of 0 is stored as 0.001, and a sample rate and channel count of 0 are stored as
    // NULL.
    zero.duration_s = 0;
    zero.sample_rate = 0;
    zero.channels = 0;
    // The creation time goes into recorded_at exactly as given, including its six fractional
    // digits.
    zero.creation_time = "2023-01-02T03:04:05.000000Z";
    EXPECT_EQ(db::insert_clip(access(), zero), 1);
    auto nan = new_clip("/no/such/nan.wav");
    nan.duration_s = std::nan("");
    EXPECT_EQ(db::insert_clip(access(), nan), 1);
    // With a trailing slash, the display name is the last named folder, "folder".
    auto dir_end = new_clip("/no/such/folder/");
    EXPECT_EQ(db::insert_clip(access(), dir_end), 1);
    auto invalid = new_clip("/no/such/b\xffz.wav");
    EXPECT_EQ(db::insert_clip(access(), invalid), 1);
    EXPECT_EQ(scalar("SELECT group_concat(display_name||'|'||duration_s||'|'||quote(sample_rate)||'|'||"
                     "quote(channels)||'|'||quote(file_size)||'|'||quote(recorded_at), ' ; ') FROM "
                     "(SELECT * FROM clip ORDER BY rowid)"),
              "zero.wav|0.001|NULL|NULL|NULL|'2023-01-02T03:04:05.000000Z' ; "
              "nan.wav|0.001|48000|2|NULL|NULL ; "
              "folder|12.5|48000|2|NULL|NULL ; "
              "b\xef\xbf\xbdz.wav|12.5|48000|2|NULL|NULL");
    // The invalid byte is replaced in file_path as well as in display_name.
    EXPECT_EQ(scalar("SELECT file_path FROM clip WHERE display_name LIKE 'b%'"), "/no/such/b\xef\xbf\xbdz.wav");

    // A row a CHECK refuses is skipped; an unknown track is an error.
    auto bad_kind = new_clip("/no/such/pic.png");
    bad_kind.kind = static_cast<ClipKind>(7);
    // Here a CHECK refusal inserts no row and returns 0, unlike insert_track, which returns the
    // CHECK error.
    EXPECT_EQ(db::insert_clip(access(), bad_kind), 0);
    auto orphan = new_clip("/no/such/o.wav");
    orphan.track_id = "nope";
    auto r = db::insert_clip(access(), orphan);
    ASSERT_FALSE(r);
    // A missing track violates the foreign key and comes back as an error.
    EXPECT_EQ(r.error(), "FOREIGN KEY constraint failed");
}

// An import batch is one commit; each clip is tested against the rows written before it in the
// same batch (a copy, a path already in the track); an error stops the batch and keeps the rows
// before it.
TEST_F(db_write, import_clips_commits_once_with_per_row_outcomes) {
    add_project("p1");
    add_track("t1", "p1");
    int commits = 0;
    // The hook counts each commit on the raw handle and returns 0, which lets SQLite go ahead with
    // the commit instead of turning it into a rollback.
    sqlite3_commit_hook(
        sql::ConnectionTestAccess::raw(access().db.connection()), [](void* n) { return ++*static_cast<int*>(n), 0; },
        &commits);
    auto orphan = new_clip("/x/o.wav");
    orphan.track_id = "nope";
    // Worked through: /x/a.wav is inserted; /y/A.WAV is judged a copy of it; the second /x/a.wav
    // is already in the track; /x/b.wav is inserted; the orphan fails its foreign key, which ends
    // the batch before /x/c.wav.
    const std::vector<db::NewClip> batch = {
        new_clip("/x/a.wav"), new_clip("/y/A.WAV"), new_clip("/x/a.wav"), new_clip("/x/b.wav"), orphan,
        new_clip("/x/c.wav")};
    const db::ClipBatch r = db::import_clips(access(), "p1", batch);
    // Removes the hook before commits leaves scope so that later commits neither count nor write
    // through a dead pointer.
    sqlite3_commit_hook(sql::ConnectionTestAccess::raw(access().db.connection()), nullptr, nullptr);
    using enum db::ImportedClip;
    // Outcomes stop at the failing row: four entries for six clips, with none for the orphan or
    // for c.wav.
    EXPECT_EQ(r.outcomes, (std::vector<db::ImportedClip>{Inserted, Copy, Already, Inserted}));
    EXPECT_EQ(r.error, std::optional<std::string>("FOREIGN KEY constraint failed"));
    EXPECT_EQ(commits, 1);
    // Copy and Already rows are not written, and the rows before the error are committed.
    EXPECT_EQ(scalar("SELECT group_concat(file_path, ' ') FROM (SELECT * FROM clip ORDER BY rowid)"),
              "/x/a.wav /x/b.wav");

    // Without a failure every row lands, with the same outcomes as one clip at a time.
    const db::ClipBatch more = db::import_clips(access(), "p1", {new_clip("/x/c.wav"), new_clip("/z/B.wav")});
    EXPECT_EQ(more.outcomes, (std::vector<db::ImportedClip>{Inserted, Copy}));
    EXPECT_FALSE(more.error);
    // Three rows: a, b and c; the copy B.wav was not stored.
    EXPECT_EQ(count("clip"), 3);
}

TEST_F(db_write, clip_state_updates) {
    small_project();
    // Puts every clip in a placed state with an offset, confidence and group.
    exec("UPDATE clip SET sync_status='synced', sync_offset_s=1.5, sync_confidence=9, sync_group_id='r:0'");
    // mark_no_audio keeps the offset, so on a placed clip the constraint refuses it.
    auto placed = db::mark_no_audio(access(), "c1");
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), "CHECK constraint failed: offset_iff_placed");
    // The refused update left c1 as it was: still synced and with audio.
    EXPECT_EQ(scalar("SELECT sync_status||has_audio FROM clip WHERE id='c1'"), "synced1");
    // reset_sync clears status, offset, confidence and group for every clip of the project.
    ASSERT_TRUE(db::reset_sync(access(), "p1"));
    EXPECT_EQ(
        scalar("SELECT group_concat(sync_status||quote(sync_offset_s)||quote(sync_confidence)||quote(sync_group_id)) "
               "FROM clip"),
        "unsyncedNULLNULLNULL,unsyncedNULLNULLNULL,unsyncedNULLNULLNULL");
    ASSERT_TRUE(db::mark_no_audio(access(), "c1"));
    // On an unsynced clip the same call succeeds, setting status no_audio and has_audio to 0.
    EXPECT_EQ(scalar("SELECT sync_status||has_audio FROM clip WHERE id='c1'"), "no_audio0");

    ASSERT_TRUE(db::set_recorded_at(access(), "c2", "~2024-05-01T10:00:00"));
    // The recorded time is stored as given, including its leading "~".
    EXPECT_EQ(scalar("SELECT recorded_at FROM clip WHERE id='c2'"), "~2024-05-01T10:00:00");

    auto rows = db::clips(access(), "p1");
    ASSERT_TRUE(rows);
    // Index 1 is c2 here, as the check on c2 below shows.
    ASSERT_TRUE(db::set_drift(access(), (*rows)[1], 12.5f, "/t/c2.drift.wav"));
    EXPECT_EQ(scalar("SELECT drift_ppm||'|'||drift_corrected||'|'||drift_audio_path FROM clip WHERE id='c2'"),
              "12.5|1|/t/c2.drift.wav");
    // set_drift also records the corrected audio as a temp_file row of kind drift_wav with a size
    // of 0.
    EXPECT_EQ(scalar("SELECT clip_id||'|'||kind||'|'||path||'|'||size_bytes FROM temp_file"),
              "c2|drift_wav|/t/c2.drift.wav|0");
    // reset_drift clears the drift value, flag and path of every clip in the project.
    ASSERT_TRUE(db::reset_drift(access(), "p1"));
    EXPECT_EQ(scalar("SELECT group_concat(quote(drift_ppm)||drift_corrected||quote(drift_audio_path)) FROM clip"),
              "NULL0NULL,NULL0NULL,NULL0NULL");
}

// A recorded analysis of clip_id in folder: feature and peak values (4 bytes each), no checksums.
db::AnalysisRecord analysis(const std::string& clip_id, const std::string& folder, int64_t feature_values,
                            int64_t peak_values) {
    // Sizes are four bytes per value: 1000 feature values give 4000 bytes and 200 peak values give
    // 800.
    return {.clip_id = clip_id,
            .features_path = folder + "/" + clip_id + ".feat",
            .series_bytes = 4 * feature_values,
            .series_checksum = std::nullopt,
            .peaks_path = folder + "/" + clip_id + ".peaks",
            .peaks_bytes = 4 * peak_values,
            .peaks_checksum = std::nullopt};
}

TEST_F(db_write, record_analysis_files_sizes_and_replacement) {
    small_project();
    ASSERT_TRUE(db::record_analysis_files(access(), analysis("c1", "/t", 1000, 200)));
    // One row per file, features and peaks, with sizes 4 × 1000 and 4 × 200.
    EXPECT_EQ(scalar("SELECT group_concat(kind||'='||size_bytes) FROM (SELECT * FROM temp_file ORDER BY kind)"),
              "features=4000,peaks=800");
    const std::string first_id = scalar("SELECT id FROM temp_file WHERE kind='features'");
    // The same files again replace the rows, with new ids.
    ASSERT_TRUE(db::record_analysis_files(access(), analysis("c1", "/t", 10, 2)));
    EXPECT_EQ(count("temp_file"), 2);
    EXPECT_NE(scalar("SELECT id FROM temp_file WHERE kind='features'"), first_id);
    // Two peak values times 4 bytes gives the 8 stored here.
    EXPECT_EQ(scalar("SELECT size_bytes FROM temp_file WHERE kind='peaks'"), "8");

    add_project("p2");
    add_track("t9", "p2");
    add_clip("c9", "t9");
    ASSERT_TRUE(db::record_analysis_files(access(), analysis("c9", "/t", 1, 1)));
    // Only p1's rows are deleted; the two rows of c9 in p2 remain.
    ASSERT_TRUE(db::delete_temp_files(access(), "p1"));
    EXPECT_EQ(scalar("SELECT group_concat(clip_id) FROM temp_file"), "c9,c9");

    // The features row stays when the peaks row fails (no transaction).
    auto r = db::record_analysis_files(access(), analysis("nope", "/t", 1, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "FOREIGN KEY constraint failed");
}

TEST_F(db_write, save_sync_result_stores_run_results_and_pairs) {
    small_project();
    add_clip("c4", "t2", 1);
    add_clip("c5", "t2", 2);
    // save_sync_result's run row needs an existing job, as the next test shows by failing without
    // one.
    exec("INSERT INTO job(id,project_id,kind,status) VALUES ('j1','p1','sync','running')");
    db::SyncRunRecord run;
    run.run_id = "r";
    run.project_id = "p1";
    run.job_id = "j1";
    run.drift_correction = true;
    run.clips = {
        ClipResult{.group = 2, .id = "c1", .offset_s = 0.0f, .confidence = 12.5f, .status = ClipStatus::Synced},
        ClipResult{
            .group = 2, .id = "c2", .offset_s = 30.25f, .confidence = std::nullopt, .status = ClipStatus::ByClock},
        ClipResult{.group = std::nullopt,
                   .id = "c3",
                   .offset_s = std::nullopt,
                   .confidence = std::nullopt,
                   .status = ClipStatus::TooShort},
        ClipResult{.group = std::nullopt,
                   .id = "c4",
                   .offset_s = std::nullopt,
                   .confidence = std::nullopt,
                   .status = ClipStatus::Failed},
    };
    run.pairs = {PairResult{.a_id = "c1", .b_id = "c2", .offset_s = 30.25f, .confidence = 12.5f, .accepted = true},
                 PairResult{.a_id = "c2", .b_id = "c4", .offset_s = -1.5f, .confidence = 3.0f, .accepted = false}};
    // Stored as given; the run row below reads it back as 1.
    run.groups_found = 1;
    run.drifts = {synccore::TrackDrift{}, synccore::TrackDrift{}};
    // Starting 1.5 s in the past makes duration_ms at least 1500; the upper bound only catches a
    // value that is clearly wrong.
    run.started = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
    run.failed_clip_ids = {"c5", "c1"};  // c1 is in both lists: its result wins
    ASSERT_TRUE(db::save_sync_result(access(), run));

    // Worked through: four results in run.clips, two placed (c1 synced, c2 by clock) and one
    // failed (c4); c5, which is only in failed_clip_ids, is not counted. drift_tracks is the two
    // entries of run.drifts.
    EXPECT_EQ(scalar("SELECT id||'|'||job_id||'|'||drift_correction||'|'||clips_total||'|'||clips_synced||'|'||"
                     "clips_failed||'|'||groups_found||'|'||drift_tracks||'|'||engine_version FROM sync_run"),
              "r|j1|1|4|2|1|1|2|0.4.0");
    const int64_t ms = std::stoll(scalar("SELECT duration_ms FROM sync_run"));
    EXPECT_GE(ms, 1500);
    EXPECT_LT(ms, 60000);
    // The group id is the run id, a colon and the group number, so group 2 of run r becomes 'r:2';
    // clips without a group get NULL, and c5 is marked failed through failed_clip_ids.
    EXPECT_EQ(
        scalar("SELECT group_concat(id||':'||sync_status||'|'||quote(sync_offset_s)||'|'||quote(sync_confidence)||'|'||"
               "quote(sync_group_id), ' ; ') FROM (SELECT * FROM clip ORDER BY id)"),
        "c1:synced|0.0|12.5|'r:2' ; c2:by_clock|30.25|NULL|'r:2' ; c3:too_short|NULL|NULL|NULL ; "
        "c4:failed|NULL|NULL|NULL ; c5:failed|NULL|NULL|NULL");
    // Pairs are stored in list order with the run id, and the rejected pair is kept with accepted
    // 0.
    EXPECT_EQ(scalar("SELECT "
                     "group_concat(sync_run_id||'|'||clip_a_id||'|'||clip_b_id||'|'||offset_s||'|'||confidence||'|'||"
                     "accepted, ' ; ') "
                     "FROM (SELECT * FROM sync_match ORDER BY rowid)"),
              "r|c1|c2|30.25|12.5|1 ; r|c2|c4|-1.5|3.0|0");
    // Each pair row gets an id of its own.
    EXPECT_EQ(scalar("SELECT count(DISTINCT id) FROM sync_match"), "2");
}

TEST_F(db_write, save_sync_result_is_all_or_nothing) {
    small_project();
    exec("INSERT INTO job(id,project_id,kind) VALUES ('j1','p1','sync')");
    exec("UPDATE clip SET sync_status='synced', sync_offset_s=4.0, sync_group_id='old:0' WHERE id='c2'");
    // Snapshot of every clip's sync state, compared after both failed saves.
    const std::string before =
        scalar("SELECT group_concat(id||sync_status||quote(sync_offset_s)||quote(sync_group_id)) FROM clip");
    db::SyncRunRecord run;
    run.run_id = "r";
    run.project_id = "p1";
    run.job_id = "j-gone";  // no such job: sync_run.job_id must then fail the insert
    run.clips = {
        ClipResult{.group = 0, .id = "c1", .offset_s = 0.0f, .confidence = 9.0f, .status = ClipStatus::Synced}};
    // The run row's foreign key fails, so nothing is saved.
    auto fk = db::save_sync_result(access(), run);
    ASSERT_FALSE(fk);
    EXPECT_EQ(fk.error(), "FOREIGN KEY constraint failed");

    run.job_id = "j1";
    run.failed_clip_ids = {"c3"};
    run.clips.push_back(ClipResult{.group = 0,
                                   .id = "c2",
                                   .offset_s = std::nullopt,
                                   .confidence = std::nullopt,
                                   .status = ClipStatus::Synced});  // placed without an offset
    run.pairs = {PairResult{.a_id = "c1", .b_id = "c2", .offset_s = 1.0f, .confidence = 9.0f, .accepted = true}};
    auto r = db::save_sync_result(access(), run);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "CHECK constraint failed: offset_iff_placed");
    // The run row and the pair row written before the failing clip update were rolled back too.
    EXPECT_EQ(count("sync_run"), 0);
    EXPECT_EQ(count("sync_match"), 0);
    EXPECT_EQ(scalar("SELECT group_concat(id||sync_status||quote(sync_offset_s)||quote(sync_group_id)) FROM clip"),
              before);
    // The failed save leaves no open transaction behind.
    EXPECT_FALSE(conn().in_transaction());
    // The connection is usable afterwards.
    run.clips.pop_back();
    // After dropping the bad result, the same run saves.
    EXPECT_TRUE(db::save_sync_result(access(), run));
    EXPECT_EQ(count("sync_run"), 1);
}

// Drift fields are part of the saved run: cleared and set with it, or not at all.
TEST_F(db_write, save_sync_result_writes_drift_fields_in_its_transaction) {
    small_project();
    exec("INSERT INTO job(id,project_id,kind) VALUES ('j1','p1','sync')");
    // Old drift state on c2, with its temp_file row, which a successful save must clear.
    exec("UPDATE clip SET drift_ppm=12.0, drift_corrected=1, drift_audio_path='/t/c2.old.wav' WHERE id='c2'");
    exec("INSERT INTO temp_file(id,clip_id,kind,path) VALUES ('old','c2','drift_wav','/t/c2.old.wav')");
    db::SyncRunRecord run;
    run.run_id = "r";
    run.project_id = "p1";
    run.job_id = "j-gone";  // fails the run's insert
    run.write_drift = true;
    run.clip_drifts = {db::ClipDrift{"c1", -300.5f, "/t/c1.drift.wav", std::nullopt, std::nullopt}};
    // The failed run leaves the old drift state untouched, as the next check shows.
    ASSERT_FALSE(db::save_sync_result(access(), run));
    const auto drift_state = [&] {
        return scalar(
                   "SELECT group_concat(id||'|'||quote(drift_ppm)||'|'||drift_corrected||'|'||quote(drift_audio_path), "
                   "' ; ') "
                   "FROM (SELECT * FROM clip ORDER BY id)") +
               " / " + scalar("SELECT group_concat(clip_id||'='||path) FROM temp_file WHERE kind='drift_wav'");
    };
    EXPECT_EQ(drift_state(), "c1|NULL|0|NULL ; c2|12.0|1|'/t/c2.old.wav' ; c3|NULL|0|NULL / c2=/t/c2.old.wav");

    run.job_id = "j1";
    ASSERT_TRUE(db::save_sync_result(access(), run));
    // With write_drift, c1 gets its new drift and file row, while c2's old drift and its drift_wav
    // row are removed in the same save.
    EXPECT_EQ(drift_state(), "c1|-300.5|1|'/t/c1.drift.wav' ; c2|NULL|0|NULL ; c3|NULL|0|NULL / c1=/t/c1.drift.wav");

    // Without write_drift the fields are left alone.
    run.run_id = "r2";
    run.write_drift = false;
    ASSERT_TRUE(db::save_sync_result(access(), run));
    // c1 keeps the drift written by the earlier run.
    EXPECT_EQ(scalar("SELECT drift_ppm FROM clip WHERE id='c1'"), "-300.5");
}

TEST_F(db_write, analysis_rows_listed_newest_first_and_forgotten) {
    small_project();
    ASSERT_TRUE(db::record_analysis_files(access(), analysis("c1", "/old", 1, 1)));
    // Backdates the /old rows so the /new rows, recorded next, are the newer ones.
    exec("UPDATE temp_file SET created_at='2000-01-01T00:00:00.000Z'");
    // Different paths do not replace the /old rows, so c1 has two features rows.
    ASSERT_TRUE(db::record_analysis_files(access(), analysis("c1", "/new", 1, 1)));
    ASSERT_TRUE(db::record_analysis_files(access(), analysis("c3", "/t", 1, 1)));
    const auto paths = db::features_paths(access(), "p1");
    ASSERT_TRUE(paths);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"c1", "/new/c1.feat"}, {"c1", "/old/c1.feat"}, {"c3", "/t/c3.feat"}};
    // Every features path of the project, with c1's newer path ahead of its older one.
    EXPECT_EQ(*paths, want);
    // The newest record of each clip with its lengths and checksums, all 64 bits of them.
    auto checked = analysis("c3", "/t", 7, 3);
    // A value with the top bit set, which does not fit a signed 64-bit SQLite integer as is, must
    // come back unchanged.
    checked.series_checksum = 0xfedcba9876543210ull;
    checked.peaks_checksum = 1;
    ASSERT_TRUE(db::record_analysis_files(access(), checked));
    const auto records = db::analysis_records(access(), "p1");
    ASSERT_TRUE(records);
    // One record per clip: the newest of c1 and the checked one of c3, which replaced c3's earlier
    // rows since the paths match.
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].features_path, "/new/c1.feat");
    EXPECT_EQ((*records)[0].series_checksum, std::nullopt);
    EXPECT_EQ((*records)[0].peaks_path, "/new/c1.peaks");
    const db::AnalysisRecord& c3 = (*records)[1];
    EXPECT_EQ(std::tie(c3.clip_id, c3.features_path, c3.series_bytes, c3.peaks_path, c3.peaks_bytes),
              std::tie(checked.clip_id, checked.features_path, checked.series_bytes, checked.peaks_path,
                       checked.peaks_bytes));
    EXPECT_EQ(c3.series_checksum, 0xfedcba9876543210ull);
    EXPECT_EQ(c3.peaks_checksum, 1u);
    exec("INSERT INTO temp_file(id,clip_id,kind,path) VALUES ('d','c1','drift_wav','/t/c1.drift.wav')");
    // Deletes c1's features and peaks rows but keeps its drift_wav row.
    ASSERT_TRUE(db::delete_analysis_files(access(), "c1"));
    EXPECT_EQ(scalar("SELECT group_concat(clip_id||':'||kind) FROM (SELECT * FROM temp_file ORDER BY clip_id, kind)"),
              "c1:drift_wav,c3:features,c3:peaks");
}

// The files' stamps go in as one: a clip whose file changed loses its analysis rows with it, and
// a refused row keeps every earlier one out.
TEST_F(db_write, file_stamps_recorded_all_or_nothing) {
    small_project();
    ASSERT_TRUE(db::record_analysis_files(access(), analysis("c1", "/t", 1, 1)));
    ASSERT_TRUE(db::record_analysis_files(access(), analysis("c3", "/t", 1, 1)));
    // Joins every clip's size and mtime with the distinct clips that still have analysis rows.
    const auto stamps = [&] {
        return scalar(
                   "SELECT group_concat(id||':'||quote(file_size)||':'||quote(file_mtime), ' ') FROM "
                   "(SELECT * FROM clip ORDER BY id)") +
               " / " + scalar("SELECT group_concat(DISTINCT clip_id) FROM (SELECT * FROM temp_file ORDER BY clip_id)");
    };
    const std::string before = stamps();
    // A temporary trigger aborts any update of c3 with the message "refused", which becomes the
    // error text.
    exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON clip WHEN NEW.id='c3' BEGIN SELECT RAISE(ABORT,'refused'); END");
    const auto refused = db::set_clip_file_stamps(
        access(), {{"c1", 10, "1/1", true}, {"c2", 20, "2/2", false}, {"c3", 30, "3/3", true}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "refused");
    // c1 and c2 were updated before c3 was refused, yet nothing changed, so all stamps are written
    // in one transaction.
    EXPECT_EQ(stamps(), before);
    exec("DROP TRIGGER refuse");
    ASSERT_TRUE(db::set_clip_file_stamps(access(), {{"c1", 10, "1/1", true}, {"c2", 20, "2/2", false}}));
    // c1, flagged as changed, lost its analysis rows while c3 kept them; c2 carries the flag
    // false.
    EXPECT_EQ(stamps(), "c1:10:'1/1' c2:20:'2/2' c3:NULL:NULL / c3");
    // An empty list succeeds.
    EXPECT_TRUE(db::set_clip_file_stamps(access(), {}));
}

// A changed file's new probe replaces what the clip knew of it; a clip marked silent whose file
// now has sound is unsynced again, and its fingerprint joins its stamp only while that is unchanged.
TEST_F(db_write, file_stamps_bring_the_new_probe_and_the_fingerprint) {
    small_project();
    // c2 is now marked silent, with has_audio 0.
    ASSERT_TRUE(db::mark_no_audio(access(), "c2"));
    db::NewClip probed;
    probed.path = "/m/c2";
    probed.duration_s = 3.5;
    probed.has_audio = true;
    probed.sample_rate = 48000;
    probed.channels = 2;
    probed.fps = std::pair<int64_t, int64_t>(25, 1);
    probed.width = 64;
    probed.height = 48;
    // The stamp carries a new probe, which replaces c2's media facts.
    ASSERT_TRUE(db::set_clip_file_stamps(access(), {{"c2", 20, "5/6/7/", true, probed}}));
    const auto facts = [&] {
        return scalar(
            "SELECT duration_s||' '||has_audio||' '||sample_rate||' '||channels||' '||fps_num||'/'||fps_den||' '||"
            "width||'x'||height||' '||sync_status||' '||kind||' '||file_mtime FROM clip WHERE id='c2'");
    };
    // The probe has audio, so the silent clip is unsynced again.
    EXPECT_EQ(facts(), "3.5 1 48000 2 25/1 64x48 unsynced video 5/6/7/");
    // The fingerprint replaces the stored mtime only while it still matches the given stamp, here
    // "5/6/7/".
    ASSERT_TRUE(db::add_clip_fingerprint(access(), "c2", "5/6/7/", "5/6/7/key"));
    ASSERT_TRUE(db::add_clip_fingerprint(access(), "c2", "5/6/7/", "5/6/7/other"));  // changed meanwhile
    // The second call no longer matched, since the stored value had become "5/6/7/key", so it
    // changed nothing and still succeeded.
    EXPECT_EQ(facts(), "3.5 1 48000 2 25/1 64x48 unsynced video 5/6/7/key");
}

TEST_F(db_write, job_lifecycle) {
    add_project("p1");
    // A new job is queued with progress 0, no cancel request and no start time.
    ASSERT_TRUE(db::insert_job(access(), "j1", "p1", "sync", R"({"drift_correction":true})"));
    EXPECT_EQ(
        scalar("SELECT status||'|'||progress||'|'||params||'|'||cancel_requested||'|'||quote(started_at) FROM job"),
        R"(queued|0.0|{"drift_correction":true}|0|NULL)");
    // Progress rows do not wait for the disk; every other write still does, also after a
    // refused report.
    const std::string level = scalar("PRAGMA synchronous");
    // The first progress report moves the job to running and stores phase, progress and message.
    ASSERT_TRUE(db::set_job_progress(access(), "j1", "compare", 0.25, "prog.compare"));
    EXPECT_EQ(scalar("SELECT status||'|'||phase||'|'||progress||'|'||message FROM job"),
              "running|compare|0.25|prog.compare");
    EXPECT_EQ(scalar("PRAGMA synchronous"), level);
    exec("UPDATE job SET started_at='first'");
    ASSERT_TRUE(db::set_job_progress(access(), "j1", "place", 0.5, "prog.place"));
    // A start time already set is not overwritten by a later report.
    EXPECT_EQ(scalar("SELECT started_at||'|'||phase FROM job"), "first|place");

    auto out_of_range = db::set_job_progress(access(), "j1", "place", 1.5, "prog.place");
    ASSERT_FALSE(out_of_range);
    // Progress above 1 is refused by the table's CHECK.
    EXPECT_EQ(out_of_range.error(), "CHECK constraint failed: progress BETWEEN 0 AND 1");
    EXPECT_EQ(scalar("PRAGMA synchronous"), level);

    ASSERT_TRUE(db::request_cancel(access(), "j1"));
    // A failed status keeps the last progress of 0.5, stores the error and sets finished_at; the
    // cancel flag stays set.
    ASSERT_TRUE(db::set_job_status(access(), "j1", "failed", std::string("err.x")));
    EXPECT_EQ(
        scalar(
            "SELECT status||'|'||progress||'|'||error||'|'||cancel_requested||'|'||(finished_at IS NOT NULL) FROM job"),
        "failed|0.5|err.x|1|1");
    ASSERT_TRUE(db::insert_job(access(), "j2", "p1", "export", "{}"));
    ASSERT_TRUE(db::set_job_status(access(), "j2", "done", std::nullopt));
    // Finishing as done sets progress to 1.0 and leaves the error NULL.
    EXPECT_EQ(scalar("SELECT status||'|'||progress||'|'||quote(error) FROM job WHERE id='j2'"), "done|1.0|NULL");
}

TEST_F(db_write, export_history_rows) {
    add_project("p1");
    exec("INSERT INTO job(id,project_id,kind) VALUES ('j1','p1','export')");
    ExportOptions o;
    o.multicam = true;
    // The output folder ends in an invalid byte and is stored as lossy text.
    ASSERT_TRUE(db::insert_export(access(), "e1", "p1", "j1", "fcpx", o, "/out/dir\xfe"));
    auto rows = db::exports(access(), "p1");
    ASSERT_TRUE(rows);
    // The stored options JSON lists every option field; output_dir is null there even though the
    // export row has its own folder.
    EXPECT_EQ(
        rows->front().options,
        R"({"replaced_audio":false,"multicam":true,"color_unsynced":false,"unsynced_to_end":false,"output_dir":null})");
    EXPECT_EQ(rows->front().output_dir, "/out/dir\xef\xbf\xbd");
    // A new export starts out running.
    EXPECT_EQ(rows->front().status, "running");

    ASSERT_TRUE(db::export_done(access(), "e1", {"/out/a.fcpxml", "/out/\"b\".wav"}));
    EXPECT_EQ(scalar("SELECT output_paths||'|'||status||'|'||(finished_at IS NOT NULL) FROM export"),
              R"(["/out/a.fcpxml","/out/\"b\".wav"]|done|1)");
    EXPECT_EQ(db::exports(access(), "p1")->front().output_paths,
              (std::vector<std::string>{"/out/a.fcpxml", "/out/\"b\".wav"}));

    ASSERT_TRUE(db::insert_export(access(), "e2", "p1", "j1", "audio_files", ExportOptions{}, "/out"));
    ASSERT_TRUE(db::export_failed(access(), "e2", "No space left on device"));
    // A failed export stores its error but leaves finished_at NULL.
    EXPECT_EQ(scalar("SELECT status||'|'||error||'|'||quote(finished_at) FROM export WHERE id='e2'"),
              "failed|No space left on device|NULL");
    ASSERT_TRUE(db::clear_exports(access(), "p1"));
    EXPECT_EQ(count("export"), 0);
}

TEST_F(db_write, put_pref_inserts_then_updates) {
    ASSERT_TRUE(db::put_pref(access(), "lang", "de"));
    exec("UPDATE preference SET updated_at='old'");
    ASSERT_TRUE(db::put_pref(access(), "lang", "fr"));
    // One row after two puts: the value was updated and the stamp refreshed.
    EXPECT_EQ(scalar("SELECT count(*)||'|'||value||'|'||(updated_at<>'old') FROM preference"), "1|fr|1");
}

TEST_F(db_write, threaded_operations_serialise_on_the_mutex) {
    add_project("p1");
    constexpr int threads = 4, per_thread = 25;
    std::vector<std::thread> pool;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            try {
                for (int i = 0; i < per_thread; ++i) {
                    const std::string id = new_id();
                    // Sort orders t*100+i stay distinct across the threads.
                    if (!db::insert_track(access(), id, "p1", "T", ClipKind::Audio, "folder", std::nullopt,
                                          t * 100 + i))
                        ++failures;
                    if (!db::tracks(access(), "p1")) ++failures;
                }
            } catch (...) {
                ++failures;
            }
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(failures.load(), 0);
    // All 4 × 25 inserts landed.
    EXPECT_EQ(count("track"), threads * per_thread);
}

// A write that finds the database's disk full names the folder as every other writer does: on a
// small disk filled up, and where the file may grow no further.
TEST(db_full_disk, is_named_with_the_database_folder) {
    const testing::TempDir dir;
    // The small disk may not mount here; the page-limit case runs either way.
    const testing::SmallDisk disk(dir.path() / "small");
    struct Case {
        std::string name;
        std::filesystem::path folder;
    };
    std::vector<Case> cases{{"file at its page limit", dir.path() / "limited"}};
    if (disk.mounted) cases.push_back({"small disk filled up", disk.at});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = Db::open(c.folder / "app.db");
        ASSERT_TRUE(opened) << opened.error().message;
        std::mutex mutex;
        // Built by hand since this test has no fixture; the writers lock the mutex passed here.
        const DbAccess d{*opened, mutex};
        ASSERT_TRUE(db::create_project(d));
        if (c.folder == disk.at) {
            disk.fill();
        } else {
            // Caps the database at one page, so the file can grow no further.
            auto pages = opened->connection().execute("PRAGMA max_page_count=1");
            ASSERT_TRUE(pages) << pages.error().message;
        }
        std::string failure;
        // Keeps creating projects until one fails or 10000 have been tried, so the loop ends even
        // if the disk never fills.
        for (int i = 0; i < 10000 && failure.empty(); ++i) {
            auto p = db::create_project(d);
            if (!p) failure = p.error();
        }
        // The error text names the database's folder.
        EXPECT_EQ(failure, "No space left on device: " + c.folder.string());
    }
    // Logs why the small disk was not mounted, so its skipped case is visible in the output.
    if (!disk.mounted) GTEST_LOG_(INFO) << disk.why;
}

}  // namespace
}  // namespace quillet
