/*
 * Exercises CommandHandler::dispatch end to end against the fixture's state, event sink and
 * database: each test calls commands by name with JSON arguments and checks either the answer or
 * the exact refusal text, then reads the database or the file system to confirm what was or was
 * not written. The fixture builds one handler per test with a quit callback and one project, and
 * its helpers insert tracks and clips straight into the tables so commands have rows to act on.
 * Live jobs are made through the state directly to drive the "job running" refusals. GateSink
 * holds a job's first progress event so two racing starts can be compared while one job stays
 * live.
 */
#include "quillet/commands/handler.hpp"

#include "state_test_util.hpp"

#include "quillet/database/db.hpp"
#include "quillet/jobs/analysis_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <fstream>
#include <set>
#include <thread>

namespace quillet {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Fixed ids in the 8-4-4-4-12 hex form, used for a second project and two clips; clip_peaks
// accepts only ids of this shape.
constexpr const char* other_project = "7c3e1f00-aaaa-4bbb-8ccc-0123456789ab";
constexpr const char* clip_a = "1a2b3c4d-0000-4000-8000-00000000000a";
constexpr const char* clip_b = "1a2b3c4d-0000-4000-8000-00000000000b";

// Each test gets a fresh handler and a fresh project row; the helpers below wrap dispatch so
// failures print the command name and text.
class command_handler : public testing::StateFixture {
  protected:
    void SetUp() override {
        StateFixture::SetUp();
        // The quit callback only counts calls, so answers_the_quick_commands can check that
        // app_quit reaches it exactly once.
        handler = std::make_unique<CommandHandler>(state, events, [this] { ++quits; });
        // The fixture's project is named "P"; several tests check that this name survives refused
        // calls.
        project = add_project();
    }
    void TearDown() override {
        // The handler was built on the fixture's state and events, so it is destroyed before the
        // fixture tears those down.
        handler.reset();
        StateFixture::TearDown();
    }

    std::expected<nlohmann::ordered_json, std::string> call(std::string_view name, const json& args = json::object()) {
        return handler->dispatch(name, args);
    }
    // The refusal text, or "answered ..." when the call succeeded.
    std::string refusal(std::string_view name, const json& args = json::object()) {
        auto r = call(name, args);
        // A success is turned into "answered " plus its JSON, so an EXPECT_EQ against a refusal
        // text shows what came back instead of an empty string.
        return r ? "answered " + r->dump() : r.error();
    }
    nlohmann::ordered_json answer(std::string_view name, const json& args = json::object()) {
        // Records a failure with the refusal text when the call is refused, but still returns a
        // null value so the test can go on.
        auto r = call(name, args);
        EXPECT_TRUE(r) << name << ": " << r.error();
        return r ? *r : nlohmann::ordered_json();
    }

    std::string add_track(const std::string& id, const std::string& project_id, int64_t order) {
        // Every track is named 'T' and of kind video; the id is returned so calls can nest, as in
        // add_clip(id, add_track(...)).
        exec("INSERT INTO track(id,project_id,name,kind,sort_order) VALUES (?1,?2,'T','video',?3)", id, project_id,
             order);
        return id;
    }
    void add_clip(const std::string& id, const std::string& track_id) {
        // The clip's path is '/m/' followed by its id, its display name is the id, it lasts 10
        // seconds, has audio and sits first in its track.
        exec(
            "INSERT INTO clip(id,track_id,file_path,display_name,kind,duration_s,sort_order,has_audio) "
            "VALUES (?1,?2,'/m/'||?1,?1,'video',10.0,0,1)",
            id, track_id);
    }

    // Id of the project that SetUp adds.
    std::string project;
    // Number of times the quit callback ran.
    int quits = 0;
    std::unique_ptr<CommandHandler> handler;
};

TEST_F(command_handler, refuses_unknown_names_and_bad_arguments_before_any_work) {
    const std::string p = project;
    struct Case {
        const char* name;
        json args;
        std::string refusal;
    };
    // Each row pairs a command name and its arguments with the exact text dispatch must refuse
    // with.
    const Case cases[] = {
        // Names match exactly: another letter case is another name.
        {"Project_new", json::object(), "Command Project_new not found"},
        {"project_delete", json::object(), "Command project_delete not found"},
        {"", json::object(), "Command  not found"},
        {"project_get", json::object(),
         "invalid args `projectId` for command `project_get`: command project_get missing required key projectId"},
        // Arguments that are not an object read as having no keys.
        {"project_get", json(nullptr),
         "invalid args `projectId` for command `project_get`: command project_get missing required key projectId"},
        // The first failing argument in table order is the one reported.
        {"project_rename",
         {{"name", 5}},
         "invalid args `projectId` for command `project_rename`: command project_rename missing required key "
         "projectId"},
        {"project_set_drift",
         {{"projectId", p}, {"enabled", nullptr}},
         "invalid args `enabled` for command `project_set_drift`: invalid type: null, expected a boolean"},
        {"project_close",
         {{"projectId", p}, {"deleteTemp", "yes"}},
         "invalid args `deleteTemp` for command `project_close`: invalid type: string \"yes\", expected a boolean"},
        // The JSON reader's words for each kind of value.
        {"project_rename",
         {{"projectId", p}, {"name", true}},
         "invalid args `name` for command `project_rename`: invalid type: boolean `true`, expected a string"},
        {"project_rename",
         {{"projectId", p}, {"name", 7}},
         "invalid args `name` for command `project_rename`: invalid type: integer `7`, expected a string"},
        {"project_rename",
         {{"projectId", p}, {"name", -7}},
         "invalid args `name` for command `project_rename`: invalid type: integer `-7`, expected a string"},
        {"project_rename",
         {{"projectId", p}, {"name", 2.0}},
         "invalid args `name` for command `project_rename`: invalid type: floating point `2.0`, expected a string"},
        {"project_rename",
         {{"projectId", p}, {"name", json::array()}},
         "invalid args `name` for command `project_rename`: invalid type: sequence, expected a string"},
        {"project_rename",
         {{"projectId", p}, {"name", json::object()}},
         "invalid args `name` for command `project_rename`: invalid type: map, expected a string"},
        {"project_rename",
         {{"projectId", nullptr}, {"name", "x"}},
         "invalid args `projectId` for command `project_rename`: invalid type: null, expected a string"},
        {"media_add",
         {{"projectId", p}, {"paths", {"/a", 5}}, {"oneSource", false}, {"includeProxies", false}},
         "invalid args `paths` for command `media_add`: invalid type: integer `5`, expected a string"},
        {"media_add",
         {{"projectId", p}, {"paths", "/a"}, {"oneSource", false}, {"includeProxies", false}},
         "invalid args `paths` for command `media_add`: invalid type: string \"/a\", expected a sequence"},
        {"media_add",
         {{"projectId", p}, {"paths", json::array()}, {"targetTrack", 3}, {"oneSource", false}},
         "invalid args `targetTrack` for command `media_add`: invalid type: integer `3`, expected a string"},
        {"media_proxy_count",
         {{"paths", {nullptr}}},
         "invalid args `paths` for command `media_proxy_count`: invalid type: null, expected a string"},
        {"track_update",
         {{"trackId", "t"}, {"patch", "x"}},
         "invalid args `patch` for command `track_update`: invalid type: string \"x\", expected struct TrackPatch"},
        {"track_update",
         {{"trackId", "t"}, {"patch", {{"muted", 1}}}},
         "invalid args `patch` for command `track_update`: invalid type: integer `1`, expected a boolean"},
        {"export_start",
         {{"projectId", p}, {"format", "fcpx"}, {"options", {{"color_unsynced", nullptr}}}},
         "invalid args `options` for command `export_start`: invalid type: null, expected a boolean"},
        {"export_start",
         {{"projectId", p}, {"format", "fcpx"}},
         "invalid args `options` for command `export_start`: command export_start missing required key options"},
        {"sync_start",
         {{"projectId", p}, {"driftCorrection", 0}},
         "invalid args `driftCorrection` for command `sync_start`: invalid type: integer `0`, expected a boolean"},
        {"ffmpeg_set_path", json::object(),
         "invalid args `path` for command `ffmpeg_set_path`: command ffmpeg_set_path missing required key path"},
    };
    // The extra stream output names the failing row, since many rows share a command name.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.name, c.args), c.refusal) << c.name << " " << c.args.dump();
    // Nothing was started or written by the refused calls.
    EXPECT_EQ(scalar("SELECT count(*) FROM job"), "0");
    // The refused project_rename rows left the fixture's name untouched, and no job row was
    // created by the refused sync or export starts.
    EXPECT_EQ(scalar("SELECT name FROM project WHERE id=?1", project), "P");
}

TEST_F(command_handler, serves_every_name_of_its_table_once) {
    // command_names lists the names the handler serves; a duplicate would make the set smaller
    // than the list.
    auto names = command_names();
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
    EXPECT_TRUE(std::ranges::find(names, "media_add") != names.end());
    for (auto name : names) {
        if (name == "ffmpeg_install") continue;  // would download
        // With no arguments each name must fail on its arguments or its work, never with the
        // "Command ... not found" text, which starts at offset 0 only for unknown names.
        EXPECT_NE(refusal(name).rfind("Command ", 0), 0u) << name;
    }
}

TEST_F(command_handler, answers_the_quick_commands) {
    // project_new answers a whole project view, with the default name and no tracks.
    auto view = answer("project_new");
    const std::string id = view["project"]["id"];
    EXPECT_EQ(view["project"]["name"], "Untitled");
    EXPECT_EQ(view["tracks"], json::array());

    // Commands that only change state answer JSON null.
    EXPECT_EQ(answer("project_rename", {{"projectId", id}, {"name", "Wedding"}}), nullptr);
    EXPECT_EQ(answer("project_set_drift", {{"projectId", id}, {"enabled", false}}), nullptr);
    view = answer("project_get", {{"projectId", id}});
    EXPECT_EQ(view["project"]["name"], "Wedding");
    EXPECT_EQ(view["project"]["drift_correction"], false);
    // An unknown project id is refused with the catalogue key, not a database message.
    EXPECT_EQ(refusal("project_get", {{"projectId", "nope"}}), "err.project_not_found");

    EXPECT_EQ(answer("prefs_set", {{"key", "temp_location_mode"}, {"value", "system"}}), nullptr);
    EXPECT_EQ(answer("prefs_set", {{"key", "a_key"}, {"value", "1"}}), nullptr);
    // a_key was set second but comes first, so the answer is not in the order the keys were set.
    EXPECT_EQ(answer("prefs_get").dump(), R"({"a_key":"1","temp_location_mode":"system"})");

    // The exports folder is placed under the fixture's temporary directory, so these paths can be
    // compared exactly.
    EXPECT_EQ(answer("exports_dir"), (dir.path() / "docs" / "Quillet" / "Exports").string());
    EXPECT_EQ(answer("export_history", {{"projectId", id}}), json::array());
    EXPECT_EQ(answer("export_clear", {{"projectId", id}}), nullptr);
    EXPECT_EQ(answer("sync_reset", {{"projectId", id}}), nullptr);

    // The fixture's state finds no ffmpeg.
    auto info = answer("app_info");
    EXPECT_EQ(info.dump(), fmt::format(R"({{"appDir":{},"engine":"0.4.0","ffmpeg":null,"version":"{}"}})",
                                       json(data().string()).dump(), app_version));
    EXPECT_EQ(answer("ffmpeg_status")["found"], false);

    // A fresh fixture has no analysis cache, so both counts are zero and only the path is checked.
    auto cache = answer("cache_info");
    EXPECT_EQ(cache["entries"], 0);
    EXPECT_EQ(cache["bytes"], 0);
    EXPECT_EQ(cache["path"], (dir.path() / "cache" / "Quillet" / "analysis").string());

    EXPECT_EQ(answer("app_quit"), nullptr);
    EXPECT_EQ(quits, 1);
}

TEST_F(command_handler, track_update_clamps_the_volume_and_an_empty_patch_changes_nothing) {
    add_track("t1", project, 0);
    // Name, muted, volume and order joined into one text, so a single comparison covers every
    // field an empty patch might touch.
    const std::string before = scalar("SELECT name||'|'||muted||'|'||volume||'|'||sort_order FROM track WHERE id='t1'");
    EXPECT_EQ(answer("track_update", {{"trackId", "t1"}, {"patch", json::object()}}), nullptr);
    EXPECT_EQ(scalar("SELECT name||'|'||muted||'|'||volume||'|'||sort_order FROM track WHERE id='t1'"), before);

    struct Case {
        json volume;
        std::string stored;
    };
    // Volumes outside 0 to 1 are clamped: 1.7 is stored as 1, -0.5 as 0; 0.25 is stored as given,
    // and the integer 1 is taken like 1.0.
    for (const Case& c : {Case{1.7, "1"}, Case{-0.5, "0"}, Case{0.25, "0.25"}, Case{1, "1"}}) {
        EXPECT_EQ(answer("track_update", {{"trackId", "t1"}, {"patch", {{"volume", c.volume}}}}), nullptr);
        EXPECT_EQ(scalar("SELECT volume FROM track WHERE id='t1'"), c.stored) << c.volume;
    }
    // Removing the track leaves the table empty, so the fixture's project has no other tracks.
    EXPECT_EQ(answer("track_remove", {{"trackId", "t1"}}), nullptr);
    EXPECT_EQ(scalar("SELECT count(*) FROM track"), "0");
}

TEST_F(command_handler, media_add_reads_missing_optional_keys_as_null) {
    // targetTrack and defaultName are left out; the call must not be refused for their absence,
    // though it may still fail for other reasons.
    const json args = {
        {"projectId", project}, {"paths", json::array()}, {"oneSource", false}, {"includeProxies", false}};
    const std::string r = refusal("media_add", args);
    EXPECT_EQ(r.find("invalid args"), std::string::npos) << r;
    // An empty list of paths counts zero proxies.
    EXPECT_EQ(answer("media_proxy_count", {{"paths", json::array()}}), 0);
}

// An id that names nothing answers the catalogue's key: never success, never the database's text.
TEST_F(command_handler, commands_on_unknown_ids_answer_a_key) {
    const std::string gone = "9d3c1b2a-0000-4000-8000-000000000000";
    // A complete options object, so export_start gets past argument reading and fails only on the
    // unknown project.
    const json options = {{"replaced_audio", false},
                          {"multicam", false},
                          {"color_unsynced", false},
                          {"unsynced_to_end", false},
                          {"output_dir", nullptr}};
    struct Case {
        const char* command;
        json args;
        const char* key;
    };
    const Case cases[] = {
        {"project_get", {{"projectId", gone}}, "err.project_not_found"},
        {"project_rename", {{"projectId", gone}, {"name", "x"}}, "err.project_not_found"},
        {"project_set_drift", {{"projectId", gone}, {"enabled", true}}, "err.project_not_found"},
        {"project_close", {{"projectId", gone}, {"deleteTemp", false}}, "err.project_not_found"},
        {"sync_reset", {{"projectId", gone}}, "err.project_not_found"},
        {"sync_start", {{"projectId", gone}, {"driftCorrection", false}}, "err.project_not_found"},
        {"export_start", {{"projectId", gone}, {"format", "fcpx"}, {"options", options}}, "err.project_not_found"},
        {"export_history", {{"projectId", gone}}, "err.project_not_found"},
        {"export_clear", {{"projectId", gone}}, "err.project_not_found"},
        {"media_add",
         {{"projectId", gone}, {"paths", json::array()}, {"oneSource", false}, {"includeProxies", false}},
         "err.project_not_found"},
        {"track_update", {{"trackId", gone}, {"patch", {{"name", "x"}}}}, "err.track_not_found"},
        {"track_remove", {{"trackId", gone}}, "err.track_not_found"},
        {"clip_remove", {{"clipId", gone}}, "err.clip_not_found"},
    };
    // Each command refuses with the exact key listed for it.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.command, c.args), c.key) << c.command;
    // The refused calls created no project and started no job.
    EXPECT_EQ(scalar("SELECT count(*) FROM project"), "1");
    EXPECT_EQ(scalar("SELECT count(*) FROM job"), "0");
}

// A NUL cuts a path short in every system call: refused before anything exists at the cut path.
// Names and preference values stop at 1000 characters (not bytes).
TEST_F(command_handler, nul_in_paths_and_overlong_texts_are_refused) {
    const std::string cut = (dir.path() / "out").string();
    // The text up to the NUL names the folder `cut`, so a call that passed the full text to the
    // system would act on that folder.
    const std::string with_nul = cut + std::string(1, '\0') + "/rest";
    const json options = {{"replaced_audio", false},
                          {"multicam", false},
                          {"color_unsynced", false},
                          {"unsynced_to_end", false},
                          {"output_dir", with_nul}};
    EXPECT_EQ(refusal("export_start", {{"projectId", project}, {"format", "fcpx"}, {"options", options}}),
              "err.nul_in_path");
    // export_start was refused before creating its output folder.
    EXPECT_FALSE(fs::exists(cut));
    EXPECT_EQ(refusal("media_add",
                      {{"projectId", project}, {"paths", {with_nul}}, {"oneSource", false}, {"includeProxies", false}}),
              "err.nul_in_path");
    EXPECT_EQ(refusal("media_proxy_count", {{"paths", {with_nul}}}), "err.nul_in_path");
    EXPECT_EQ(refusal("ffmpeg_set_path", {{"path", with_nul}}), "err.nul_in_path");
    // Only the temp_location_path preference is a path, and it is checked like the other paths.
    EXPECT_EQ(refusal("prefs_set", {{"key", "temp_location_path"}, {"value", with_nul}}), "err.nul_in_path");

    std::string at_limit;
    for (int i = 0; i < 1000; ++i) at_limit += "\xC3\xA9";  // 1000 characters, 2000 bytes
    // One character past the limit; at_limit itself must be accepted.
    const std::string over = at_limit + "e";
    add_track("t1", project, 0);
    EXPECT_EQ(answer("project_rename", {{"projectId", project}, {"name", at_limit}}), nullptr);
    EXPECT_EQ(refusal("project_rename", {{"projectId", project}, {"name", over}}), "err.text_too_long");
    EXPECT_EQ(refusal("track_update", {{"trackId", "t1"}, {"patch", {{"name", over}}}}), "err.text_too_long");
    EXPECT_EQ(refusal("prefs_set", {{"key", "k"}, {"value", over}}), "err.text_too_long");
    EXPECT_EQ(refusal("prefs_set", {{"key", over}, {"value", "v"}}), "err.text_too_long");
    EXPECT_EQ(refusal("media_add", {{"projectId", project},
                                    {"paths", json::array()},
                                    {"oneSource", true},
                                    {"defaultName", over},
                                    {"includeProxies", false}}),
              "err.text_too_long");
    // SQLite's length counts characters of a text, so 1000 shows the name at the limit was stored
    // whole.
    EXPECT_EQ(scalar("SELECT length(name) FROM project"), "1000");
    // The refused track rename and preference writes left nothing behind.
    EXPECT_EQ(scalar("SELECT name FROM track"), "T");
    EXPECT_EQ(scalar("SELECT count(*) FROM preference"), "0");
}

TEST_F(command_handler, sync_and_export_are_refused_while_a_job_of_the_project_is_live) {
    // A live job of any kind, here a prepare, blocks both sync and export for its project.
    auto prepare = state->create_job(project, "prepare", "{}");
    ASSERT_TRUE(prepare) << prepare.error();
    EXPECT_EQ(refusal("sync_start", {{"projectId", project}, {"driftCorrection", false}}), "err.job_running");
    EXPECT_EQ(refusal("export_start", {{"projectId", project}, {"format", "fcpx"}, {"options", json::object()}}),
              "err.job_running");
    // The format is checked first, whatever runs.
    EXPECT_EQ(refusal("export_start", {{"projectId", project}, {"format", "mp3"}, {"options", json::object()}}),
              "Unknown export format: mp3");
    // Format names match case-sensitively, and the format is refused even though options is an
    // array, so the format is read before the options.
    EXPECT_EQ(refusal("export_start", {{"projectId", project}, {"format", "FCPX"}, {"options", json::array()}}),
              "Unknown export format: FCPX");
    // Only the prepare job exists; none of the refused starts added a row.
    EXPECT_EQ(scalar("SELECT count(*) FROM job"), "1");
    // Ends the live job so it does not outlast the test.
    state->job_finished(prepare->id);
}

TEST_F(command_handler, left_over_job_rows_are_failed_and_then_a_sync_starts) {
    // A row left as running with no job behind it, as after an unclean exit.
    exec("INSERT INTO job(id,project_id,kind,status,params) VALUES ('old',?1,'sync','running','{}')", project);
    auto id = call("sync_start", {{"projectId", project}, {"driftCorrection", true}});
    ASSERT_TRUE(id) << id.error();
    // Waits for the started sync to end before its rows and events are read.
    handler->wait_for_jobs();
    // Starting the sync marked the left-over row failed with the interrupted key.
    EXPECT_EQ(scalar("SELECT status||' '||error FROM job WHERE id='old'"), "failed err.interrupted");
    // The job row stores its kind and its parameters as JSON with snake_case keys.
    EXPECT_EQ(scalar("SELECT kind||' '||params FROM job WHERE id=?1", id->get<std::string>()),
              R"(sync {"drift_correction":true})");
    // The job's completion event arrived with a payload.
    EXPECT_FALSE(events->wait_done(id->get<std::string>()).is_null());
}

// A sink that holds the first "job:progress" until the test opens it, so a started job stays live.
class GateSink final : public EventSink {
  public:
    // Every event except job progress is recorded at once; progress events block the job's thread
    // until open is called.
    void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override {
        if (name == job_progress_event) {
            std::unique_lock lock(mutex_);
            // The predicate covers spurious wake-ups and a call to open that came before this
            // wait.
            open_.wait(lock, [&] { return opened_; });
        }
        recorded.emit(name, payload);
    }
    // Sets the flag under the lock and notifies after releasing it, so any held emit and any later
    // one pass.
    void open() {
        {
            std::lock_guard lock(mutex_);
            opened_ = true;
        }
        open_.notify_all();
    }
    // Every event that got through, in the order it passed the gate.
    RecordingSink recorded;

  private:
    std::mutex mutex_;
    std::condition_variable open_;
    // Guarded by mutex_; once true it stays true.
    bool opened_ = false;
};

TEST_F(command_handler, two_racing_sync_starts_threaded_give_one_id_and_one_refusal) {
    // The gate holds the job live only through the sync job's first progress report, which the
    // built sync job sends for a project of two tracks; a body that ends at once can let a second
    // start through legitimately.
    // Two tracks, so the job reports its first progress (held by the gate) before it can end.
    add_track("t1", project, 0);
    add_track("t2", project, 1);
    auto gate = std::make_shared<GateSink>();
    {
        // A separate handler on the gate sink, so only this handler's jobs are held.
        CommandHandler racing(state, gate);
        // Both threads wait here and call dispatch together, so the live-job check and the job
        // creation are raced.
        std::barrier start(2);
        std::expected<nlohmann::ordered_json, std::string> results[2];
        std::vector<std::thread> callers;
        for (auto& result : results) {
            callers.emplace_back([&] {
                start.arrive_and_wait();
                result = racing.dispatch("sync_start", {{"projectId", project}, {"driftCorrection", false}});
            });
        }
        for (auto& t : callers) t.join();
        // Exactly one of the two calls may succeed; the other must see the first job as live.
        const int answered = int(results[0].has_value()) + int(results[1].has_value());
        EXPECT_EQ(answered, 1);
        for (const auto& r : results)
            if (!r) {
                EXPECT_EQ(r.error(), "err.job_running");
            }
        // The gate must open before waiting, as the accepted job stays blocked in emit until then
        // and the wait would not return.
        gate->open();
        racing.wait_for_jobs();
    }
    // The refused start left no row, so only one sync job was recorded.
    EXPECT_EQ(scalar("SELECT count(*) FROM job WHERE kind='sync'"), "1");
}

TEST_F(command_handler, job_cancel_answers_whether_a_live_job_was_flagged) {
    // An id with no job row is refused rather than answered false.
    EXPECT_EQ(refusal("job_cancel", {{"jobId", "no-such-job"}}), "err.job_not_found");
    exec("INSERT INTO job(id,project_id,kind,status,params) VALUES ('old',?1,'sync','failed','{}')", project);
    // A job that already failed answers false, since no live job was flagged, yet its row still
    // gets cancel_requested set.
    EXPECT_EQ(answer("job_cancel", {{"jobId", "old"}}), false);
    EXPECT_EQ(scalar("SELECT cancel_requested FROM job WHERE id='old'"), "1");

    auto live = state->create_job(project, "prepare", "{}");
    ASSERT_TRUE(live);
    // For a live job the answer is true and the job's shared cancel flag is set as well as its
    // row.
    EXPECT_EQ(answer("job_cancel", {{"jobId", live->id}}), true);
    EXPECT_TRUE(live->cancel->load());
    EXPECT_EQ(scalar("SELECT cancel_requested FROM job WHERE id=?1", live->id), "1");
    // Ends the live job so it does not outlast the test.
    state->job_finished(live->id);
}

TEST_F(command_handler, clip_peaks_reads_only_the_recorded_peaks_of_a_clip_of_the_project) {
    add_project(other_project);
    add_clip(clip_a, add_track("t1", project, 0));
    add_clip(clip_b, add_track("t2", other_project, 0));
    // Reads clip_a's peaks in the fixture's project, as JSON text.
    auto peaks = [&] { return answer("clip_peaks", {{"projectId", project}, {"clipId", clip_a}}).dump(); };

    // Never analysed: an empty list, whatever lies at its name.
    EXPECT_EQ(peaks(), "[]");
    auto temp = state->temp_dir_for(project);
    ASSERT_TRUE(temp);
    // The file name that the analysis would use for clip_a's peaks.
    const fs::path file = *temp / (std::string(clip_a) + ".peaks");
    {
        const unsigned char bytes[8] = {0x00, 0x00, 0x00, 0x3f, 0x00, 0x00, 0x80, 0xbe};  // 0.5, -0.25
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    // A file at that name without a recorded analysis is still not read.
    EXPECT_EQ(peaks(), "[]");

    // Analysed, however much shorter the clip's stated length: its peaks as written.
    std::vector<float> written(200000, 0.125f);
    written.front() = 0.5f;
    written.back() = -0.25f;
    // Writes the analysis files for clip_a; db::record_analysis_files then records them so
    // clip_peaks will trust the peaks file.
    auto record = jobs::write_analysis_files(*temp, clip_a, {{1.0f}, {1.0f}, written});
    ASSERT_TRUE(record) << record.error();
    ASSERT_TRUE(db::record_analysis_files(state->db(), *record));
    // Shortens the clip's stated length after the analysis; the answer must still hold every
    // written value.
    exec("UPDATE clip SET duration_s=1 WHERE id=?1", std::string(clip_a));
    const json read = answer("clip_peaks", {{"projectId", project}, {"clipId", clip_a}});
    ASSERT_EQ(read.size(), written.size());
    EXPECT_EQ(read.front(), 0.5);
    EXPECT_EQ(read.back(), -0.25);
    // Damaged since (two stray bytes, or a value changed): none until it is made again.
    std::ofstream(file, std::ios::binary | std::ios::app) << "xy";
    EXPECT_EQ(peaks(), "[]");
    // Restores the written length at four bytes per value, dropping the two stray bytes.
    fs::resize_file(file, 4 * written.size());
    // Overwrites the first byte in place: the size matches again but a value differs, and the
    // peaks are still refused.
    std::fstream(file, std::ios::binary | std::ios::in | std::ios::out).write("\x01", 1);
    EXPECT_EQ(peaks(), "[]");

    // Another project's clip, a non-canonical id and an unknown project never reach a path.
    EXPECT_EQ(refusal("clip_peaks", {{"projectId", project}, {"clipId", clip_b}}), "invalid clip id");
    EXPECT_EQ(refusal("clip_peaks", {{"projectId", project}, {"clipId", "../../x"}}), "invalid clip id");
    // A project id that is not a known project is refused before any folder is named from it.
    EXPECT_EQ(refusal("clip_peaks", {{"projectId", "../x"}, {"clipId", clip_a}}), "err.project_not_found");
}

TEST_F(command_handler, temp_size_counts_the_project_folder_and_refuses_unknown_projects) {
    // An empty folder counts zero; asking for the size also left the project's folder in place
    // under synctemp.
    EXPECT_EQ(answer("temp_size", {{"projectId", project}}), 0);
    const fs::path temp = data() / "synctemp" / project;
    EXPECT_TRUE(fs::is_directory(temp));
    testing::write_file(temp / "a.feat", 100);
    testing::write_file(temp / "sub" / "b.peaks", 20);
    // The link's own size counts, which is the length of its target text, 15; with 100 and 20 the
    // total is 135.
    fs::create_symlink("/does/not/exist", temp / "link");  // counts its own size, 15
    EXPECT_EQ(answer("temp_size", {{"projectId", project}}), 135);

    EXPECT_EQ(refusal("temp_size", {{"projectId", "../x"}}), "err.project_not_found");
    // Neither "../x" resolved against synctemp nor a folder with that literal text was created.
    EXPECT_FALSE(fs::exists(data() / "x"));
    EXPECT_FALSE(fs::exists(data() / "synctemp" / "..x"));
}

TEST_F(command_handler, project_close_deletes_only_the_folder_of_an_existing_idle_project) {
    add_clip(clip_a, add_track("t1", project, 0));
    auto temp = state->temp_dir_for(project);
    ASSERT_TRUE(temp);
    testing::write_file(*temp / "a.feat", 8);
    // Records the file as a features row of clip_a, so deleting the temp files must also remove
    // this row.
    exec("INSERT INTO temp_file(id,clip_id,kind,path,size_bytes) VALUES ('f1',?1,'features',?2,8)", std::string(clip_a),
         (*temp / "a.feat").string());
    // A folder that "../x" would name from the temp folders' parent.
    const fs::path bystander = testing::write_file(data() / "x" / "keep.txt", 3);

    // Closing without deleteTemp keeps the temporary files.
    EXPECT_EQ(answer("project_close", {{"projectId", project}, {"deleteTemp", false}}), nullptr);
    EXPECT_TRUE(fs::exists(*temp / "a.feat"));
    EXPECT_EQ(refusal("project_close", {{"projectId", "../x"}, {"deleteTemp", true}}), "err.project_not_found");
    EXPECT_TRUE(fs::exists(bystander));

    auto live = state->create_job(project, "prepare", "{}");
    ASSERT_TRUE(live);
    // A live job of the project blocks a close that would delete its files, and the files stay.
    EXPECT_EQ(refusal("project_close", {{"projectId", project}, {"deleteTemp", true}}), "err.job_running");
    EXPECT_TRUE(fs::exists(*temp / "a.feat"));
    state->job_finished(live->id);

    // Once idle, the close removes the folder and its temp_file rows but keeps the project row.
    EXPECT_EQ(answer("project_close", {{"projectId", project}, {"deleteTemp", true}}), nullptr);
    EXPECT_FALSE(fs::exists(*temp));
    EXPECT_EQ(scalar("SELECT count(*) FROM temp_file"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM project"), "1");
    EXPECT_TRUE(fs::exists(bystander));
}

// The project's temporary files lie beside its media, and someone who may write on the media's
// drive put a link in place of the "synctemp" folder, to a folder of the user's: closing with the
// temporary files deleted says that they could not be removed, removes nothing through the link,
// and keeps the rows of the files, which are still there. So for an earlier temporary folder of
// the project that a link replaced. Once the links are gone, the files and their rows go.
TEST_F(command_handler, project_close_says_when_the_temporary_files_could_not_be_removed) {
    add_clip(clip_a, add_track("t1", project, 0));
    const fs::path media = dir.path() / "Card";
    exec("UPDATE clip SET file_path=?2 WHERE id=?1", std::string(clip_a), (media / "A001.MOV").string());
    // With this mode the project's temporary folder is placed beside the clip's media, under
    // media/"synctemp".
    ASSERT_TRUE(state->set_pref("temp_location_mode", std::string("next_to_media")));
    const auto temp = state->temp_dir_for(project);
    ASSERT_TRUE(temp) << temp.error();
    // A second, older temporary folder of the project that the temp_file rows also point to.
    const fs::path earlier = dir.path() / "Old" / "synctemp" / project;
    for (const auto& folder : {*temp, earlier}) {
        testing::write_file(folder / "a.feat", 8);
        // The row id is the folder two levels up from each temporary folder, which gives the two
        // rows distinct ids.
        exec("INSERT INTO temp_file(id,clip_id,kind,path,size_bytes) VALUES (?1,?2,'features',?3,8)",
             folder.parent_path().parent_path().filename().string(), std::string(clip_a), (folder / "a.feat").string());
    }
    const fs::path users = dir.path() / "Documents";
    // The link points to users, so this file sits where the project's folder would resolve through
    // it, and its 5 bytes must stay.
    testing::write_file(users / project / "a.feat", 5);
    // First the folder beside the media is replaced by a link, then the older folder's parent;
    // each case gives its own message.
    const std::pair<fs::path, std::string> cases[] = {
        {media / "synctemp", fmt::format("Could not create the temp folder {}: {} is a link, not a folder",
                                         temp->string(), (media / "synctemp").string())},
        {earlier.parent_path(), fmt::format("Could not remove the temporary files in {}: {} is a link, not a folder",
                                            earlier.string(), earlier.parent_path().string())},
    };
    for (const auto& [link, refused] : cases) {
        SCOPED_TRACE(link.string());
        // The real folder is moved aside and a link to the user's folder takes its place.
        fs::rename(link, dir.path() / "moved");
        fs::create_directory_symlink(users, link);
        EXPECT_EQ(refusal("project_close", {{"projectId", project}, {"deleteTemp", true}}), refused);
        // Both temp_file rows stay, as the files they name were not removed.
        EXPECT_EQ(scalar("SELECT count(*) FROM temp_file"), "2");
        EXPECT_EQ(fs::file_size(users / project / "a.feat"), 5u);
        // The moved real folder still holds its 8-byte file, untouched by the refused close.
        EXPECT_EQ(fs::file_size(dir.path() / "moved" / project / "a.feat"), 8u);
        fs::remove(link);
        // Puts the real folder back so the next case and the final close start from the original
        // layout.
        fs::rename(dir.path() / "moved", link);
    }
    // With no links left, the close removes both folders and both rows, and the user's file still
    // has its 5 bytes.
    EXPECT_EQ(answer("project_close", {{"projectId", project}, {"deleteTemp", true}}), nullptr);
    EXPECT_EQ(scalar("SELECT count(*) FROM temp_file"), "0");
    EXPECT_FALSE(fs::exists(*temp));
    EXPECT_FALSE(fs::exists(earlier));
    EXPECT_EQ(fs::file_size(users / project / "a.feat"), 5u);
}

// A sync stores all its clips at once, and an export records the corrected files it makes
// again: removing a clip under either is refused with a translated text (before, the job failed
// with "FOREIGN KEY constraint failed"). Other projects' clips and a project whose job is a
// prepare are free.
TEST_F(command_handler, removing_clips_or_tracks_during_a_sync_or_export_of_their_project_is_refused) {
    add_project(other_project);
    int n = 0;
    // The same steps run for a sync job and an export job, each with its own refusal key.
    for (const auto& [kind, refused] : {std::pair{"sync", "err.sync_running"}, {"export", "err.export_running"}}) {
        SCOPED_TRACE(kind);
        // Track ids change per round (t1, t1b, then t2, t2b) while the clip ids are reused, as
        // both clips are removed at the end of each round.
        const std::string track = fmt::format("t{}", ++n), other_track = track + "b";
        add_clip(clip_a, add_track(track, project, 0));
        add_clip(clip_b, add_track(other_track, other_project, 0));
        // A live job of the given kind on the fixture's project only.
        auto job = state->create_job(project, kind, "{}");
        ASSERT_TRUE(job) << job.error();
        EXPECT_EQ(refusal("clip_remove", {{"clipId", clip_a}}), refused);
        EXPECT_EQ(refusal("track_remove", {{"trackId", track}}), refused);
        EXPECT_EQ(scalar("SELECT count(*) FROM clip WHERE id=?1", std::string(clip_a)), "1");
        // A live prepare on the other project does not block removing that project's clip.
        auto prepare = state->create_job(other_project, "prepare", "{}");
        ASSERT_TRUE(prepare);
        EXPECT_EQ(answer("clip_remove", {{"clipId", clip_b}}), nullptr);
        // Ending the jobs makes clip_a and its track removable in the same round.
        state->job_finished(job->id);
        state->job_finished(prepare->id);
        EXPECT_EQ(answer("clip_remove", {{"clipId", clip_a}}), nullptr);
        EXPECT_EQ(answer("track_remove", {{"trackId", track}}), nullptr);
        EXPECT_EQ(answer("track_remove", {{"trackId", other_track}}), nullptr);
    }
}

// The temporary folder moved (another preference) after a clip was analysed: its waveform is read
// where the analysis recorded it, and the size and the clean-up cover both folders.
TEST_F(command_handler, a_moved_temporary_folder_keeps_peaks_sizes_and_clean_up_whole) {
    add_clip(clip_a, add_track("t1", project, 0));
    // The folder used before the preference changes below; temp_dir_for also creates it.
    const fs::path old_temp = *state->temp_dir_for(project);
    {
        const unsigned char bytes[8] = {0x00, 0x00, 0x00, 0x3f, 0x00, 0x00, 0x80, 0xbe};
        std::ofstream f(old_temp / (std::string(clip_a) + ".peaks"), std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    testing::write_file(old_temp / (std::string(clip_a) + ".feat"), 100);
    exec("INSERT INTO temp_file(id,clip_id,kind,path,size_bytes) VALUES ('f1',?1,'features',?2,100)",
         std::string(clip_a), (old_temp / (std::string(clip_a) + ".feat")).string());
    exec("INSERT INTO temp_file(id,clip_id,kind,path,size_bytes) VALUES ('p1',?1,'peaks',?2,8)", std::string(clip_a),
         (old_temp / (std::string(clip_a) + ".peaks")).string());
    exec(
        "INSERT OR REPLACE INTO preference(key,value) VALUES ('temp_location_mode','folder'),"
        "('temp_location_path',?1)",
        (dir.path() / "elsewhere").string());
    // The preference now sends new temporary files elsewhere, so the project's folder differs from
    // the recorded one.
    const fs::path new_temp = *state->temp_dir_for(project);
    ASSERT_NE(new_temp, old_temp);
    testing::write_file(new_temp / "sync_report.txt", 20);

    // The peaks come from the path in the peaks row, in the old folder.
    EXPECT_EQ(answer("clip_peaks", {{"projectId", project}, {"clipId", clip_a}}).dump(), "[0.5,-0.25]");
    // The size covers both folders: 100 and 8 in the old, 20 in the new, 128 in all.
    EXPECT_EQ(answer("temp_size", {{"projectId", project}}), 128);
    // Closing with deleteTemp removes the old and the new folder.
    EXPECT_EQ(answer("project_close", {{"projectId", project}, {"deleteTemp", true}}), nullptr);
    EXPECT_FALSE(fs::exists(old_temp));
    EXPECT_FALSE(fs::exists(new_temp));
}

TEST_F(command_handler, ffmpeg_set_path_accepts_only_a_program_that_reports_a_version) {
    // Two scripts named ffmpeg: one prints nothing, one prints a version text.
    const fs::path silent = testing::write_script(dir.path() / "bin1" / "ffmpeg", testing::prints_nothing);
    const fs::path good = testing::write_script(dir.path() / "bin2" / "ffmpeg", testing::prints_version_71);
    EXPECT_EQ(refusal("ffmpeg_set_path", {{"path", silent.string()}}), "ff.invalid");
    EXPECT_EQ(refusal("ffmpeg_set_path", {{"path", ""}}), "ff.invalid");
    // A refused path stores no preference and leaves the tools without ffmpeg.
    EXPECT_FALSE(state->pref("ffmpeg_path"));
    EXPECT_FALSE(state->tools().ffmpeg);

    // An accepted path answers the status: found, the path, the version it printed and "user" as
    // its source.
    auto status = answer("ffmpeg_set_path", {{"path", good.string()}});
    EXPECT_EQ(status["found"], true);
    EXPECT_EQ(status["path"], good.string());
    EXPECT_EQ(status["version"], "7.1");
    EXPECT_EQ(status["source"], "user");
    EXPECT_EQ(state->pref("ffmpeg_path"), good.string());
    // app_info then reports the chosen program.
    EXPECT_EQ(answer("app_info")["ffmpeg"], good.string());

    // A later bad path keeps the chosen one.
    EXPECT_EQ(refusal("ffmpeg_set_path", {{"path", silent.string()}}), "ff.invalid");
    EXPECT_EQ(state->pref("ffmpeg_path"), good.string());

    // Automatic search clears the stored path; the fixture finds no ffmpeg, so found is false.
    status = answer("ffmpeg_auto");
    EXPECT_EQ(status["found"], false);
    EXPECT_FALSE(state->pref("ffmpeg_path"));
    // Removing answers the status too, still without a program.
    EXPECT_EQ(answer("ffmpeg_remove")["found"], false);
}

TEST_F(command_handler, dispatch_from_many_threads_threaded) {
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        // Each thread creates five projects and renames each to p{thread}-{round}, then asks its
        // size.
        callers.emplace_back([&, i] {
            for (int k = 0; k < 5; ++k) {
                auto v = handler->dispatch("project_new", json::object());
                // A failed create skips its round, but the final count then falls short of 20 and
                // fails the test.
                if (!v) continue;
                (void)handler->dispatch("project_rename",
                                        {{"projectId", (*v)["project"]["id"]}, {"name", fmt::format("p{}-{}", i, k)}});
                (void)handler->dispatch("temp_size", {{"projectId", (*v)["project"]["id"]}});
            }
        });
    }
    for (auto& t : callers) t.join();
    // Four threads times five projects; the fixture's project "P" has no dash, so it does not
    // match the pattern.
    EXPECT_EQ(scalar("SELECT count(*) FROM project WHERE name LIKE 'p%-%'"), "20");
}

}  // namespace
}  // namespace quillet
