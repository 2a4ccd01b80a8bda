/*
 * Tests the functions that read projects, tracks, clips, exports and preferences from a fixture
 * database. They fix the order rows come back in and the exact JSON each row type writes, with
 * absent values written as null and 0/1 columns written as booleans. One stored value that cannot
 * be read, such as a column of the wrong type or a kind or status text the code does not know,
 * fails the whole list with an error naming it. The fixture's helpers insert rows directly, and
 * `exec` changes them between reads.
 */
#include "db_test_util.hpp"

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillet {
namespace {

class db_read : public testing::DbFixture {};

// Collects the ids in row order, so an ordering test compares a single vector; this works for any
// row type with an `id` member.
std::vector<std::string> ids_of(const auto& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    return ids;
}

// A missing project is an error, unlike `tracks()` further down, which returns an empty list for
// an unknown id.
TEST_F(db_read, unknown_project_fails_with_no_rows) {
    auto p = db::project(access(), "nope");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "Query returned no rows");
}

// A new project has drift_correction true and null file_path and temp_dir. After the update, the
// stored 0 is written as false and the texts appear in the same key order.
TEST_F(db_read, project_json_has_the_listed_fields) {
    add_project("p1");
    auto p = db::project(access(), "p1");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(nlohmann::ordered_json(*p).dump(),
              R"({"id":"p1","name":"P","file_path":null,"drift_correction":true,"temp_dir":null})");
    exec("UPDATE project SET drift_correction=0, temp_dir='/tmp/x', file_path='/p.q' WHERE id='p1'");
    p = db::project(access(), "p1");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(nlohmann::ordered_json(*p).dump(),
              R"({"id":"p1","name":"P","file_path":"/p.q","drift_correction":false,"temp_dir":"/tmp/x"})");
}

// Tracks are ordered by sort_order, then by name. Alpha and Bravo both have order 1 and come
// before Zed at 2. t4 belongs to p2 and is left out.
TEST_F(db_read, tracks_by_sort_order_then_name) {
    add_project("p1");
    add_project("p2");
    add_track("t1", "p1", 2, "Zed");
    add_track("t2", "p1", 1, "Bravo");
    add_track("t3", "p1", 1, "Alpha");
    add_track("t4", "p2", 0, "Other");
    auto t = db::tracks(access(), "p1");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(ids_of(*t), (std::vector<std::string>{"t3", "t2", "t1"}));
    // muted stored as 1 is written as true. source_kind, which is never set here, reads as
    // "folder".
    exec("UPDATE track SET color='#00ff00', source_path='/cards/A', muted=1, volume=0.5 WHERE id='t3'");
    t = db::tracks(access(), "p1");
    ASSERT_TRUE(t);
    EXPECT_EQ(nlohmann::ordered_json(t->front()).dump(),
              R"({"id":"t3","project_id":"p1","name":"Alpha","kind":"video","source_kind":"folder",)"
              R"("source_path":"/cards/A","sort_order":1,"muted":true,"volume":0.5,"color":"#00ff00"})");
    auto none = db::tracks(access(), "nope");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Clips are ordered first by their track's sort_order (low, at -1, before high, at 5), then by
// their own sort_order within the track. That gives l1, l9, h0, h1 whatever order they were
// inserted in.
TEST_F(db_read, clips_follow_their_tracks_order_then_their_own) {
    add_project("p1");
    add_track("low", "p1", -1);
    add_track("high", "p1", 5);
    add_clip("h0", "high", 0);
    add_clip("l9", "low", 9);
    add_clip("l1", "low", 1);
    add_clip("h1", "high", 1);
    auto c = db::clips(access(), "p1");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(ids_of(*c), (std::vector<std::string>{"l1", "l9", "h0", "h1"}));
}

// A fresh clip writes null for every unset optional field. width and height come out as 0 rather
// than null, and sync_status is "unsynced".
TEST_F(db_read, clip_json_writes_absent_values_as_null_in_field_order) {
    add_project("p1");
    add_track("t1", "p1");
    add_clip("c1", "t1");
    auto c = db::clips(access(), "p1");
    ASSERT_TRUE(c) << c.error();
    ASSERT_EQ(c->size(), 1u);
    EXPECT_EQ(nlohmann::ordered_json(c->front()).dump(),
              R"({"id":"c1","track_id":"t1","file_path":"/m/c1","display_name":"c1","kind":"video",)"
              R"("duration_s":10.0,"fps_num":null,"fps_den":null,"fps_assumed":false,"sample_rate":null,)"
              R"("channels":null,"has_audio":true,"has_video_preview":false,"width":0,"height":0,)"
              R"("sort_order":0,"sync_status":"unsynced","sync_offset_s":null,"sync_confidence":null,)"
              R"("sync_group_id":null,"drift_ppm":null,"drift_corrected":false,"drift_audio_path":null,)"
              R"("drift_error":null,"prepared":false,"recorded_at":null,"file_size":null})");
    // Every optional clip column is set here.
    exec(
        "UPDATE clip SET fps_num=30000, fps_den=1001, fps_assumed=1, sample_rate=48000, channels=2, "
        "has_video_preview=1, width=1920, height=1080, sync_status='synced', sync_offset_s=-1.25, "
        "sync_confidence=8.5, sync_group_id='r:0', drift_ppm=12.5, drift_corrected=1, "
        "drift_audio_path='/t/c1.drift.wav', recorded_at='~2024-01-02T03:04:05', file_size=1234 WHERE id='c1'");
    // The features temp_file row makes `prepared` true, although `prepared` is not a clip column.
    exec("INSERT INTO temp_file(id,clip_id,kind,path) VALUES ('f','c1','features','/t/c1.feat')");
    c = db::clips(access(), "p1");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(nlohmann::ordered_json(c->front()).dump(),
              R"({"id":"c1","track_id":"t1","file_path":"/m/c1","display_name":"c1","kind":"video",)"
              R"("duration_s":10.0,"fps_num":30000,"fps_den":1001,"fps_assumed":true,"sample_rate":48000,)"
              R"("channels":2,"has_audio":true,"has_video_preview":true,"width":1920,"height":1080,)"
              R"("sort_order":0,"sync_status":"synced","sync_offset_s":-1.25,"sync_confidence":8.5,)"
              R"("sync_group_id":"r:0","drift_ppm":12.5,"drift_corrected":true,"drift_audio_path":"/t/c1.drift.wav",)"
              R"("drift_error":null,"prepared":true,"recorded_at":"~2024-01-02T03:04:05","file_size":1234})");
}

// Counting id as 0, width is the fourteenth column read, hence "index: 13". One bad row out of two
// returns an error, not a partial list.
TEST_F(db_read, a_column_of_the_wrong_type_fails_the_whole_list) {
    add_project("p1");
    add_track("t1", "p1");
    add_clip("c1", "t1", 0);
    add_clip("c2", "t1", 1);
    exec("UPDATE clip SET width='wide' WHERE id='c2'");  // INTEGER affinity keeps a non-number as text
    auto c = db::clips(access(), "p1");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "Invalid column type Text at index: 13, name: width");
}

// Kinds and statuses are parsed as they are read: a text the tables do not know (a database
// written by something else, its CHECKs off) fails the list with the column and the text.
TEST_F(db_read, a_kind_or_status_outside_the_tables_fails_the_list_naming_it) {
    // With CHECK constraints ignored, the updates can store texts the schema would refuse.
    add_project("p1");
    add_track("t1", "p1");
    add_clip("c1", "t1");
    exec("PRAGMA ignore_check_constraints=ON");
    struct Case {
        const char* update;
        bool clips;  // else the tracks are read
        const char* error;
    };
    const Case cases[] = {
        {"UPDATE clip SET kind='image'", true, "Unknown clip kind in the database: 'image'"},
        {"UPDATE clip SET sync_status='Synced'", true, "Unknown sync status in the database: 'Synced'"},
        {"UPDATE clip SET sync_status=''", true, "Unknown sync status in the database: ''"},
        {"UPDATE track SET kind='audio '", false, "Unknown track kind in the database: 'audio '"},
    };
    // Both tables are reset to valid texts first, so each read meets only that case's bad text.
    // The cases show the match is exact: a different case, an empty text and a trailing space are
    // all refused.
    for (const auto& tc : cases) {
        exec("UPDATE clip SET kind='video', sync_status='unsynced'");
        exec("UPDATE track SET kind='video'");
        exec(tc.update);
        // A read that succeeds becomes the text "no error", so an unexpected success still shows
        // up as a mismatch in the comparison.
        const auto error = [](const auto& r) { return r ? std::string("no error") : r.error(); };
        EXPECT_EQ(tc.clips ? error(db::clips(access(), "p1")) : error(db::tracks(access(), "p1")), tc.error)
            << tc.update;
    }
}

// Every value has one stored text that reads back as itself, and the schema's CHECKs allow
// exactly those texts.
TEST_F(db_read, kind_and_status_texts_round_trip_and_match_the_schema) {
    std::vector<std::string> kinds, statuses;
    // Walks the enum from 0 and stops at the first value `to_text` gives no text for. Each text
    // must parse back to the same value.
    for (uint8_t i = 0; !to_text(ClipKind{i}).empty(); ++i) {
        kinds.push_back(fmt::format("'{}'", to_text(ClipKind{i})));
        EXPECT_EQ(parse_clip_kind(to_text(ClipKind{i})), ClipKind{i});
    }
    for (uint8_t i = 0; !to_text(SyncStatus{i}).empty(); ++i) {
        statuses.push_back(fmt::format("'{}'", to_text(SyncStatus{i})));
        EXPECT_EQ(parse_sync_status(to_text(SyncStatus{i})), SyncStatus{i});
    }
    // Two kinds and six statuses are expected.
    EXPECT_EQ(kinds.size(), 2u);
    EXPECT_EQ(statuses.size(), 6u);
    const std::string clip_sql = scalar("SELECT sql FROM sqlite_master WHERE name='clip'");
    const std::string track_sql = scalar("SELECT sql FROM sqlite_master WHERE name='track'");
    // The CHECK lists must contain the same texts in enum order, comma-joined without spaces.
    // Track kind uses the clip kind list.
    EXPECT_TRUE(clip_sql.contains(fmt::format("kind IN ({})", fmt::join(kinds, ",")))) << clip_sql;
    EXPECT_TRUE(clip_sql.contains(fmt::format("sync_status IN ({})", fmt::join(statuses, ",")))) << clip_sql;
    EXPECT_TRUE(track_sql.contains(fmt::format("kind IN ({})", fmt::join(kinds, ",")))) << track_sql;
}

// A clip is pending while it has audio and no features temp_file. The clip added with false never
// appears in the list.
TEST_F(db_read, prepared_and_clips_needing_features_follow_the_features_row) {
    add_project("p1");
    add_track("t1", "p1");
    add_clip("c1", "t1", 0, true);
    add_clip("mute", "t1", 1, false);
    auto pending = db::clips_needing_features(access(), "p1");
    ASSERT_TRUE(pending) << pending.error();
    ASSERT_EQ(ids_of(*pending), std::vector<std::string>{"c1"});  // never a clip without audio
    EXPECT_EQ(pending->front().file_path, "/m/c1");
    EXPECT_EQ(pending->front().duration_s, 10.0);

    // A peaks row alone does not count as prepared.
    exec("INSERT INTO temp_file(id,clip_id,kind,path) VALUES ('p','c1','peaks','/t/c1.peaks')");
    // A peaks row alone leaves c1 pending.
    EXPECT_EQ(db::clips_needing_features(access(), "p1")->size(), 1u);
    exec("INSERT INTO temp_file(id,clip_id,kind,path) VALUES ('f','c1','features','/t/c1.feat')");
    EXPECT_TRUE(db::clips_needing_features(access(), "p1")->empty());
    EXPECT_TRUE(db::clips(access(), "p1")->front().prepared);

    // Removing the features row makes c1 unprepared and pending again, so `prepared` and the
    // pending list follow the same row.
    exec("DELETE FROM temp_file WHERE id='f'");
    EXPECT_FALSE(db::clips(access(), "p1")->front().prepared);
    EXPECT_EQ(ids_of(*db::clips_needing_features(access(), "p1")), std::vector<std::string>{"c1"});
}

// Exports come newest created_at first. output_paths that is not JSON, or an array holding a
// non-string, reads as an empty list instead of failing. options stays the raw stored text.
TEST_F(db_read, exports_newest_first_and_unreadable_paths_give_an_empty_list) {
    add_project("p1");
    exec(
        "INSERT INTO export(id,project_id,format,options,output_dir,output_paths,status,error,created_at) VALUES "
        "('old','p1','premiere','{}','/o','[\"/o/a.xml\"]','done',NULL,'2024-01-01T00:00:00.000Z'),"
        "('bad','p1','fcpx','{\"multicam\":true}','/o','not json','failed','disk full','2024-01-03T00:00:00.000Z'),"
        "('mixed','p1','resolve','{}','/o','[\"/a\",1]','done',NULL,'2024-01-02T00:00:00.000Z')");
    auto e = db::exports(access(), "p1");
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(ids_of(*e), (std::vector<std::string>{"bad", "mixed", "old"}));
    EXPECT_EQ(nlohmann::ordered_json((*e)[0]).dump(),
              R"({"id":"bad","project_id":"p1","format":"fcpx","options":"{\"multicam\":true}",)"
              R"("output_dir":"/o","output_paths":[],"status":"failed","error":"disk full",)"
              R"("created_at":"2024-01-03T00:00:00.000Z"})");
    EXPECT_TRUE((*e)[1].output_paths.empty());
    EXPECT_EQ((*e)[2].output_paths, std::vector<std::string>{"/o/a.xml"});
}

// An empty table gives {}. Keys are ordered bytewise, so "Lang" with its capital L comes before
// "a". All values come back as strings.
TEST_F(db_read, prefs_are_strings_in_key_order) {
    auto empty = db::prefs(access());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->dump(), "{}");
    exec("INSERT INTO preference(key,value) VALUES ('zoom','5'), ('Lang','de'), ('a','true')");
    auto p = db::prefs(access());
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->dump(), R"({"Lang":"de","a":"true","zoom":"5"})");
}

// True only when a clip's file_path or drift_audio_path holds exactly these bytes. The wrong case,
// a dot segment and the empty string all give false without an error.
TEST_F(db_read, is_media_path_knows_clip_files_and_drift_audio_only) {
    add_project();
    add_track("t1", "p1");
    add_clip("c1", "t1");  // file /m/c1
    exec("UPDATE clip SET drift_corrected=1, drift_audio_path='/tmp/c1.drift.wav' WHERE id='c1'");
    for (const auto& [path, expected] : std::vector<std::pair<std::string, bool>>{
             {"/m/c1", true},
             {"/tmp/c1.drift.wav", true},
             {"/m/c2", false},
             {"/m/C1", false},       // exact bytes only
             {"/m/../m/c1", false},  // no normalising: the server refuses dot segments itself
             {"", false},
         }) {
        auto r = db::is_media_path(access(), path);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, expected) << path;
    }
}

}  // namespace
}  // namespace quillet
