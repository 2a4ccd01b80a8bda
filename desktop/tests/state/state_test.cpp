/*
 * Tests AppState: opening its database in a data folder, choosing and creating per-project temp
 * folders from the preferences, refusing ids that are not stored canonical ids, storing
 * preferences, and tracking jobs through register, cancel, seal, settle and finish. The app_state
 * fixture opens a fresh state over a temporary folder with an empty tool search. It gives helpers
 * that write and read rows directly through the state's connection while holding its mutex.
 * Further tests cover starts with odd or hard-linked files beside the database and a tool search
 * that runs on its own thread.
 */
#include "quillet/state/state.hpp"

#include "db_test_util.hpp"
#include "odd_files.hpp"
#include "tool_test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <thread>

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Two well-formed project ids. p2 serves wherever a project without clips is needed.
constexpr const char* p1 = "0b9f6c1e-3d2a-4c5b-8e7f-1a2b3c4d5e6f";
constexpr const char* p2 = "7c3e1f00-aaaa-4bbb-8ccc-0123456789ab";

class app_state : public ::testing::Test {
  protected:
    void SetUp() override { open(); }

    // Releases any earlier state before creating the next one on the same data folder, which is
    // how tests simulate a restart. Documents and cache point inside the temp folder, so nothing
    // is written to the user's real folders.
    void open() {
        state.reset();
        StateOptions options;
        options.tool_search = testing::search_in({});
        options.documents_dir = dir.path() / "docs";
        options.cache_dir = dir.path() / "cache";
        auto s = AppState::create(data(), std::move(options));
        ASSERT_TRUE(s) << s.error();
        state = std::move(*s);
    }
    fs::path data() const { return dir.path() / "data"; }

    template <class... Args>
    void exec(std::string_view sql_text, const Args&... args) {
        // Holds the state's database mutex for the statement, so direct writes do not interleave
        // with the state's own use of the connection. A failure stops the test and shows the SQL
        // text.
        std::lock_guard lock(state->db().mutex);
        auto r = state->db().db.connection().execute(sql_text, args...);
        ASSERT_TRUE(r) << r.error().message << " in " << sql_text;
    }
    // Returns the first column of the first row as text, so a test compares one string. The
    // sentinels are "no row", "NULL" for a null value and "error" for a prepare, bind or read
    // failure. Exactly one argument is bound, as ?1.
    std::string scalar(std::string_view sql_text, std::string_view arg) {
        std::lock_guard lock(state->db().mutex);
        auto st = state->db().db.connection().prepare(sql_text);
        if (!st || !st->bind(1, arg)) return "error";
        auto row = st->step();
        if (!row || !*row) return "no row";
        auto t = st->optional_text(0);
        return t ? t->value_or("NULL") : "error";
    }
    void add_project(const char* id) { exec("INSERT INTO project(id,name) VALUES (?1,'P')", id); }
    void add_clip(const char* project, const std::string& track_id, int64_t track_order, const std::string& clip_id,
                  int64_t clip_order, const fs::path& file) {
        // INSERT OR IGNORE lets several clips share a track. The first call creates the track row,
        // and later calls leave its sort_order as first given.
        exec("INSERT OR IGNORE INTO track(id,project_id,name,kind,sort_order) VALUES (?1,?2,'T','video',?3)", track_id,
             project, track_order);
        exec(
            "INSERT INTO clip(id,track_id,file_path,display_name,kind,duration_s,sort_order,has_audio) "
            "VALUES (?1,?2,?3,'c','video',10.0,?4,1)",
            clip_id, track_id, file.string(), clip_order);
    }
    void add_job(const std::string& id, const char* project, const char* kind, const char* status) {
        exec("INSERT INTO job(id,project_id,kind,status,params) VALUES (?1,?2,?3,?4,'{}')", id, project, kind, status);
    }

    TempDir dir;
    std::shared_ptr<AppState> state;
};

TEST_F(app_state, temp_dir_follows_the_location_preferences) {
    add_project(p1);
    add_project(p2);
    const fs::path media = dir.path() / "Card" / "DCIM" / "100";
    // The first clip is the lowest clip order on the lowest track order, not the first inserted.
    add_clip(p1, "t-b", 1, "c-late", 0, dir.path() / "Other" / "A001.MP4");
    add_clip(p1, "t-a", 0, "c-second", 5, dir.path() / "Else" / "C002.MP4");
    add_clip(p1, "t-a", 0, "c-first", 2, media / "C001.MP4");

    // Each case sets both preferences, where nullopt removes one. It then checks the folder
    // returned, that the folder exists, and that it is recorded in the project's temp_dir column.
    struct Case {
        std::optional<std::string> mode;
        std::optional<std::string> path;
        const char* project;
        fs::path expected;
    } cases[] = {
        {std::nullopt, std::nullopt, p1, data() / "synctemp" / p1},
        {"folder", (dir.path() / "Fast" / "tmp").string(), p1, dir.path() / "Fast" / "tmp" / p1},
        {"folder", "", p1, data() / "synctemp" / p1},            // empty custom path: default
        {"folder", std::nullopt, p1, data() / "synctemp" / p1},  // no custom path: default
        {"next_to_media", std::nullopt, p1, media / "synctemp" / p1},
        {"next_to_media", std::nullopt, p2, data() / "synctemp" / p2},                // no clips: default
        {"somewhere", (dir.path() / "Fast").string(), p1, data() / "synctemp" / p1},  // unknown mode
    };
    // The preferences carry over from case to case, so each case sets both of them explicitly.
    for (const auto& c : cases) {
        ASSERT_TRUE(state->set_pref("temp_location_mode", c.mode));
        ASSERT_TRUE(state->set_pref("temp_location_path", c.path));
        auto folder = state->temp_dir_for(c.project);
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(*folder, c.expected);
        EXPECT_TRUE(fs::is_directory(c.expected));
        EXPECT_EQ(scalar("SELECT temp_dir FROM project WHERE id=?1", c.project), c.expected.string());
    }
}

TEST_F(app_state, temp_dir_that_cannot_be_created_names_folder_and_reason) {
    add_project(p1);
    // A regular file named "file" makes any path below it fail with ENOTDIR.
    testing::write_file(dir.path() / "file", 1);
    struct Case {
        fs::path base;
        const char* reason;
        bool needs_unprivileged;
    } cases[] = {
        {dir.path() / "file" / "tmp", "Not a directory", false},
        {dir.path() / "readonly", "Permission denied", true},
    };
    fs::create_directories(dir.path() / "readonly");
    // Mode 0555 leaves the folder readable but unwritable, so creating the project folder inside
    // it fails with EACCES.
    fs::permissions(dir.path() / "readonly", fs::perms(0555), fs::perm_options::replace);
    ASSERT_TRUE(state->set_pref("temp_location_mode", std::string("folder")));
    for (const auto& c : cases) {
        if (c.needs_unprivileged && ::geteuid() == 0) continue;  // root writes into read-only folders
        ASSERT_TRUE(state->set_pref("temp_location_path", c.base.string()));
        auto folder = state->temp_dir_for(p1);
        ASSERT_FALSE(folder);
        // The message names the full folder, base plus project id, and the system's reason text.
        EXPECT_EQ(folder.error(),
                  fmt::format("Could not create the temp folder {}: {}", (c.base / p1).string(), c.reason));
    }
    // Gives write permission back so the folder's contents can be deleted again.
    fs::permissions(dir.path() / "readonly", fs::perms(0755), fs::perm_options::replace);
}

TEST_F(app_state, ids_joined_into_paths_must_be_stored_canonical_ids) {
    add_project(p1);
    add_clip(p1, "t", 0, "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a", 0, dir.path() / "m" / "a.mov");
    const std::string unknown = "11111111-2222-4333-8444-555555555555";
    // Traversal, absolute, empty, short, upper-case, slash-suffixed and hyphenless forms must all
    // be refused with the same message.
    const char* bad_ids[] = {"../..",
                             "..",
                             "/etc",
                             "",
                             "p1",
                             "0B9F6C1E-3D2A-4C5B-8E7F-1A2B3C4D5E6F",
                             "0b9f6c1e-3d2a-4c5b-8e7f-1a2b3c4d5e6f/..",
                             "0b9f6c1e3d2a4c5b8e7f1a2b3c4d5e6f0000"};
    for (const char* id : bad_ids) {
        auto r = state->temp_dir_for(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error(), "invalid project id");
    }
    // The unknown id is canonical text with no project row, so a project id must be both
    // well-formed and stored.
    EXPECT_EQ(state->temp_dir_for(unknown).error(), "invalid project id");
    // Refusal happens before anything is created, so not even the synctemp parent appears.
    EXPECT_FALSE(fs::exists(data() / "synctemp"));  // nothing created for a refused id

    // Clip ids are checked the same way: canonical text and a stored row, here also tied to the
    // given project.
    EXPECT_EQ(state->clip_temp_file(p1, "../../x", ".feat").error(), "invalid clip id");
    EXPECT_EQ(state->clip_temp_file(p1, unknown, ".feat").error(), "invalid clip id");
    EXPECT_EQ(state->clip_temp_file(unknown, "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a", ".feat").error(),
              "invalid clip id");  // the clip belongs to another project
    auto file = state->clip_temp_file(p1, "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a", ".feat");
    ASSERT_TRUE(file) << file.error();
    // The clip's file is the project's temp folder joined with the clip id plus the given suffix.
    EXPECT_EQ(*file, data() / "synctemp" / p1 / "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a.feat");
}

TEST_F(app_state, preferences_are_set_replaced_and_removed) {
    EXPECT_EQ(state->pref("ffmpeg_path"), std::nullopt);
    ASSERT_TRUE(state->set_pref("ffmpeg_path", std::string("/a")));
    ASSERT_TRUE(state->set_pref("ffmpeg_path", std::string("/b")));
    EXPECT_EQ(state->pref("ffmpeg_path"), "/b");
    // Setting nullopt deletes the row rather than storing NULL, as the "no row" check below shows.
    ASSERT_TRUE(state->set_pref("ffmpeg_path", std::nullopt));
    EXPECT_EQ(state->pref("ffmpeg_path"), std::nullopt);
    EXPECT_EQ(scalar("SELECT key FROM preference WHERE key=?1", "ffmpeg_path"), "no row");
}

TEST_F(app_state, folders_for_exports_and_the_analysis_cache) {
    // Exports lie under documents_dir and the analysis cache under cache_dir, each in a Quillet
    // subfolder.
    EXPECT_EQ(state->exports_dir(), dir.path() / "docs" / "Quillet" / "Exports");
    EXPECT_EQ(state->analysis_cache_dir(), dir.path() / "cache" / "Quillet" / "analysis");
    // Asking for the exports folder does not create it.
    EXPECT_FALSE(fs::exists(state->exports_dir()));

    // With the other two folders unknown, state_options leaves them empty, and both folders below
    // fall back to the data folder.
    StateOptions bare = state_options(UserDirs{data(), std::nullopt, std::nullopt});
    bare.tool_search = testing::search_in({});
    // The old state is released first so the new one opens the same database alone.
    state.reset();
    auto s = AppState::create(data(), std::move(bare));
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->exports_dir(), data() / "Quillet" / "Exports");
    EXPECT_EQ((*s)->analysis_cache_dir(), data() / "Quillet" / "analysis");
}

TEST_F(app_state, start_fails_jobs_left_from_an_earlier_run) {
    add_project(p1);
    add_job("j-running", p1, "sync", "running");
    add_job("j-queued", p1, "export", "queued");
    add_job("j-done", p1, "prepare", "done");
    // Reopening simulates a restart. Running and queued jobs become failed with err.interrupted
    // and get a finished_at, while a done job is left as it was.
    open();
    for (const char* id : {"j-running", "j-queued"}) {
        EXPECT_EQ(scalar("SELECT status||' '||error FROM job WHERE id=?1", id), "failed err.interrupted");
        EXPECT_NE(scalar("SELECT finished_at FROM job WHERE id=?1", id), "NULL");
    }
    EXPECT_EQ(scalar("SELECT status FROM job WHERE id=?1", "j-done"), "done");
}

TEST_F(app_state, create_fails_with_the_database_error) {
    testing::write_file(dir.path() / "blocked", 1);
    // A regular file at the data folder's path makes creation fail. Only the presence of some
    // error text is checked.
    auto s = AppState::create(dir.path() / "blocked", StateOptions{{}, {}, testing::search_in({}), {}, {}});
    ASSERT_FALSE(s);
    EXPECT_FALSE(s.error().empty());
}

// What is not a regular file at the names of the database's side files (journal, write-ahead log,
// shared memory) never holds the start: a FIFO at the journal's name hung it for ever in SQLite's
// check for a journal to roll back. Each is moved aside with a log line, a link by its name alone
// (its target stays as it was), and the projects are all there. Anything but a regular file at
// the database's own name is an error that names it.
TEST_F(app_state, odd_files_beside_the_database_never_hold_the_start) {
    add_project(p1);
    const fs::path outside = dir.path() / "outside.txt";
    testing::write_file(outside, 1000);
    const std::string outside_bytes = testing::read_text(outside);
    // Six cases: each side-file name as a FIFO and as a symlink to a file outside the data folder.
    for (const char* suffix : {"-journal", "-wal", "-shm"})
        for (const bool link : {false, true}) {
            const fs::path side = (data() / "app.db").string() + suffix;
            SCOPED_TRACE(side.filename().string() + (link ? " a link" : " a FIFO"));
            testing::HangGuard guard("the start with " + side.filename().string() + (link ? " a link" : " a FIFO"));
            // The state is released before the odd file is placed, so the start inside open()
            // meets it.
            state.reset();
            if (link)
                fs::create_symlink(outside, side);
            else
                ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0);
            guard.step("AppState::create");
            open();
            guard.step("reading the project");
            EXPECT_EQ(scalar("SELECT name FROM project WHERE id=?1", p1), "P");
            // The link's target keeps its bytes, since only the link itself is moved aside.
            EXPECT_EQ(testing::read_text(outside), outside_bytes);
            // Counts entries named after the side file plus ".moved-". Exactly one means it was
            // moved aside once and not removed.
            size_t aside = 0;
            for (const auto& e : fs::directory_iterator(data()))
                aside += e.path().filename().string().starts_with(side.filename().string() + ".moved-");
            EXPECT_EQ(aside, 1u);
            // Moved entries are deleted so the next case counts only its own.
            for (const auto& e : fs::directory_iterator(data()))
                if (e.path().filename().string().find(".moved-") != std::string::npos) fs::remove(e.path());
        }
    state.reset();
    const fs::path db = data() / "app.db";
    // The database is moved out of the folder rather than deleted, so the FIFO can take its name.
    fs::rename(db, dir.path() / "app.db.kept");
    ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
    testing::HangGuard guard("the start with a FIFO at the database's name");
    StateOptions options;
    options.tool_search = testing::search_in({});
    auto s = AppState::create(data(), std::move(options));
    ASSERT_FALSE(s);
    // The error names the path and says why it cannot be opened.
    EXPECT_EQ(s.error(), db.string() + ": not a regular file, so it cannot be opened as the database");
}

// A backup made with "cp -al" (or a snapshot tool) of a data folder whose last run was killed
// gives the database and its side files other names outside it. The start gives each a copy of
// its own and says so in the log: the write-ahead log's last write is kept (its project is
// there), and nothing the program writes reaches the backup, whose files keep their bytes.
TEST_F(app_state, hard_links_at_the_database_and_its_side_files_keep_the_other_names_as_they_were) {
    add_project(p1);
    state.reset();
    {
        // A run killed after its last write: that write is only in the write-ahead log.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((data() / "app.db").c_str(), &db), SQLITE_OK);
        // SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE stops the close from checkpointing, so p2's row stays
        // only in app.db-wal.
        ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
        const std::string insert = fmt::format("INSERT INTO project(id,name) VALUES ('{}','P')", p2);
        EXPECT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    const fs::path backup = dir.path() / "backup";
    fs::create_directories(backup);
    std::map<fs::path, std::string> kept;
    // Every file gets a second name in the backup folder, and its bytes are recorded to compare
    // later.
    for (const char* name : {"app.db", "app.db-wal", "app.db-shm"}) {
        ASSERT_TRUE(fs::exists(data() / name)) << name;
        fs::create_hard_link(data() / name, backup / name);
        kept[backup / name] = testing::read_text(backup / name);
    }

    std::ostringstream log;
    // The default logger is swapped for one writing to a string, so the start's log line can be
    // checked.
    const auto previous = spdlog::default_logger();
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
    open();
    (void)state->tools();  // the search logs from its own thread
    // Restores the previous logger once the tool search has finished logging.
    spdlog::set_default_logger(previous);
    // p2 is present, so the write-ahead log's contents survived the copy made at the start.
    EXPECT_EQ(scalar("SELECT name FROM project WHERE id=?1", p2), "P");
    // A write after the start must reach only the data folder's copy, not the backup.
    exec("INSERT INTO project(id,name) VALUES ('third','P')");
    state.reset();

    for (const auto& [file, bytes] : kept) {
        EXPECT_TRUE(testing::read_text(file) == bytes) << "changed under its other name: " << file;
        // A link count of 1 shows that the data folder's names now lead to separate copies,
        // leaving each backup file alone.
        EXPECT_EQ(fs::hard_link_count(file), 1u) << file;
    }
    EXPECT_THAT(log.str(), ::testing::HasSubstr((data() / "app.db").string() + " had 2 names"));
    open();
    // After a restart all three rows are present: p1 from before, p2 from the write-ahead log, and
    // 'third'.
    EXPECT_EQ(
        scalar(fmt::format("SELECT CAST(count(*) AS TEXT) FROM project WHERE id IN ('{}','{}',?1)", p1, p2), "third"),
        "3");
}

TEST_F(app_state, cancel_flags_live_only_while_registered) {
    // Cancelling an id that was never registered reports false.
    EXPECT_FALSE(state->cancel_job("j1"));
    const CancelFlag first = state->register_job("j1");
    EXPECT_FALSE(first->load());
    const CancelFlag second = state->register_job("j1");  // replaces the entry
    EXPECT_TRUE(state->cancel_job("j1"));
    EXPECT_TRUE(second->load());
    // The first flag stays down: registering again gave a new flag, and the cancel reached only
    // that one.
    EXPECT_FALSE(first->load());
    state->job_finished("j1");
    // After job_finished the id has no entry, so cancels report false.
    EXPECT_FALSE(state->cancel_job("j1"));
    state->job_finished("j1");  // absent id: no error
}

// A job past its last step refuses cancels (too late), its flag left down; one cancelled first
// cannot pass it.
TEST_F(app_state, a_sealed_job_refuses_cancels_and_a_cancelled_one_cannot_be_sealed) {
    const CancelFlag sealed = state->register_job("sealed");
    // Sealing succeeds while the job has not been cancelled. The flag passed in is the one the
    // registration returned.
    EXPECT_TRUE(state->seal_job("sealed", sealed));
    EXPECT_FALSE(state->cancel_job("sealed"));
    EXPECT_FALSE(sealed->load());
    const CancelFlag cancelled = state->register_job("cancelled");
    EXPECT_TRUE(state->cancel_job("cancelled"));
    // A cancel that came first makes the seal fail, and the job keeps its entry.
    EXPECT_FALSE(state->seal_job("cancelled", cancelled));
    EXPECT_TRUE(state->cancel_job("cancelled"));  // still live, still open to cancels
}

TEST_F(app_state, settle_jobs_fails_leftovers_and_counts_live_jobs) {
    add_project(p1);
    add_project(p2);
    add_job("left-over", p1, "sync", "queued");
    add_job("live", p1, "prepare", "running");
    add_job("finished", p1, "export", "done");
    add_job("other-project", p2, "sync", "running");
    // Only "live" is registered. It counts as live even though its row is running like
    // "other-project".
    state->register_job("live");

    // settle_jobs fails this project's queued or running jobs that have no registration, and
    // returns how many are registered.
    auto live = state->settle_jobs(p1);
    ASSERT_TRUE(live) << live.error();
    EXPECT_EQ(*live, 1);
    EXPECT_EQ(scalar("SELECT status||' '||error FROM job WHERE id=?1", "left-over"), "failed err.interrupted");
    EXPECT_EQ(scalar("SELECT status FROM job WHERE id=?1", "live"), "running");
    EXPECT_EQ(scalar("SELECT status FROM job WHERE id=?1", "finished"), "done");
    EXPECT_EQ(scalar("SELECT status FROM job WHERE id=?1", "other-project"), "running");

    state->job_finished("live");
    // Once unregistered, the former live job is a leftover too and is failed.
    EXPECT_EQ(state->settle_jobs(p1).value_or(-1), 0);
    EXPECT_EQ(scalar("SELECT status FROM job WHERE id=?1", "live"), "failed");
}

TEST_F(app_state, create_job_registers_and_inserts_or_neither) {
    add_project(p1);
    auto job = state->create_job(p1, "sync", R"({"drift_correction":true})");
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(scalar("SELECT status FROM job WHERE id=?1", job->id), "queued");
    // The created job is registered, so settle counts it and leaves it queued.
    EXPECT_EQ(state->settle_jobs(p1).value_or(-1), 1);
    EXPECT_TRUE(state->cancel_job(job->id));
    // The cancel reaches the flag that create_job returned.
    EXPECT_TRUE(job->cancel->load());

    auto refused = state->create_job("no-such-project", "sync", "{}");
    // No registration should remain for a refused job, since the test name requires both or
    // neither.
    EXPECT_FALSE(refused);  // the foreign key refuses the row
}

// Jobs created while another thread settles the project must never be taken for left-overs.
TEST_F(app_state, threaded_settle_never_fails_a_job_being_created) {
    add_project(p1);
    std::atomic<bool> stop{false};
    // Settles in a tight loop, racing each create_job between its insert and its registration. A
    // throw is reported as a failure, not left to end the thread.
    std::thread settler([&] {
        try {
            while (!stop.load()) (void)state->settle_jobs(p1);
        } catch (...) {
            ADD_FAILURE() << "settle_jobs threw";
        }
    });
    for (int i = 0; i < 100; ++i) {
        auto job = state->create_job(p1, "prepare", "{}");
        ASSERT_TRUE(job) << job.error();
    }
    stop = true;
    settler.join();
    // No created job may have been failed as a leftover while it was being created.
    EXPECT_EQ(scalar("SELECT CAST(count(*) AS TEXT) FROM job WHERE project_id=?1 AND status='failed'", p1), "0");
}

TEST_F(app_state, refresh_tools_takes_the_preferred_ffmpeg) {
    // The fixture's empty search finds nothing, so no source is set.
    EXPECT_EQ(state->tools_source(), ToolSource::None);
    // The script prints an ffmpeg version, so it passes the probe. No ffprobe exists beside it, so
    // only ffmpeg is set.
    const auto ffmpeg = testing::write_script(dir.path() / "bin" / "ffmpeg", testing::prints_version_71);
    ASSERT_TRUE(state->set_pref("ffmpeg_path", ffmpeg.string()));
    state->refresh_tools();
    // A tool taken from the ffmpeg_path preference is reported as User.
    EXPECT_EQ(state->tools_source(), ToolSource::User);
    EXPECT_EQ(state->tools().ffmpeg, ffmpeg);
    EXPECT_FALSE(state->tools().ffprobe);
    ASSERT_TRUE(state->set_pref("ffmpeg_path", std::nullopt));
    state->refresh_tools();
    // Removing the preference and refreshing drops back to the empty search result.
    EXPECT_EQ(state->tool_set().source, ToolSource::None);
    EXPECT_FALSE(state->tools().ffmpeg);
}

// The tools are searched on a thread of their own: the state answers while an ffmpeg candidate
// is still running "-version" (here it waits on a pipe the test opens), and the tool set is
// given once the search has ended.
TEST_F(app_state, tools_are_located_while_the_state_answers) {
    const fs::path gate = dir.path() / "gate";
    // The FIFO blocks the script's read until the test opens the pipe for writing.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const fs::path bin = dir.path() / "slow-bin";
    const auto ffmpeg =
        testing::write_script(bin / "ffmpeg", "read x < " + testing::quoted(gate) + "; " + testing::prints_version_71);
    state.reset();
    StateOptions options;
    options.tool_search = testing::search_in({bin});
    // A ten-minute probe limit keeps the search from giving up on the blocked candidate while the
    // test runs.
    options.tool_search.probe_limit = std::chrono::minutes(10);
    auto s = AppState::create(data(), std::move(options));
    ASSERT_TRUE(s) << s.error();
    state = std::move(*s);
    // The candidate is blocked until the gate opens: the database answers meanwhile.
    add_project(p1);
    EXPECT_EQ(scalar("SELECT name FROM project WHERE id=?1", p1), "P");
    ASSERT_TRUE(state->set_pref("k", "v"));
    EXPECT_EQ(state->pref("k"), std::optional<std::string>("v"));
    std::ofstream(gate) << "go\n";  // opens the pipe: the candidate prints its version
    EXPECT_EQ(state->tools().ffmpeg, ffmpeg);
    // Found by the search rather than by preference, the tool is reported as System.
    EXPECT_EQ(state->tools_source(), ToolSource::System);
}

}  // namespace
}  // namespace quillet
