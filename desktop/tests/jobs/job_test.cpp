/*
 * Tests for the job runner, built on a StateFixture that supplies state, a recording event sink, a
 * thread group and a temp dir. Each test creates a job row with create_job, drives it with run_job
 * or start_job, and then reads back the job table, the captured events and the cancel registry.
 * The order checked is this: progress updates during the body, then the final row and the removal
 * from the registry, then exactly one "job:done" event. The last test covers LogFile on its own:
 * set-once init, a file created only on first write, and emptying past the size limit.
 */
#include "state_test_util.hpp"

#include "quillet/jobs/job.hpp"
#include "quillet/log_file.hpp"
#include "quillet/version.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

namespace quillet {
namespace {

namespace fs = std::filesystem;
using jobs::BodyResult;
using jobs::JobContext;
using jobs::Outcome;

class job_lifecycle : public testing::StateFixture {
  protected:
    // Each call adds its own project, so jobs made by different calls never share one; the payload
    // is always an empty JSON object.
    JobContext make(std::string_view kind = "sync") {
        auto project = add_project();
        auto ctx = jobs::create_job(state, events, project, kind, "{}");
        EXPECT_TRUE(ctx) << (ctx ? "" : ctx.error());
        return std::move(*ctx);
    }
    // Reads one column back as text; a NULL column comes back as the string "NULL", which the
    // error checks compare against.
    std::string status(const std::string& id) { return scalar("SELECT status FROM job WHERE id=?1", id); }
    std::string error(const std::string& id) { return scalar("SELECT error FROM job WHERE id=?1", id); }
};

// How each kind of ending lands in the row and in "job:done".
TEST_F(job_lifecycle, runner_outcomes) {
    // One row per way a body can end: what it returns or throws, the expected status and error
    // columns, and the ok, error and cancelled fields of "job:done".
    struct Case {
        const char* name;
        std::function<BodyResult(JobContext&)> body;
        const char* status;
        bool ok;
        const char* error;  // nullptr: null
        bool cancelled;
    };
    // The status follows the outcome, not the flag. Stopped with the flag set gives "cancelled",
    // and Completed with the flag set still gives "done". An error string after a cancel gives
    // "cancelled" and keeps the string as the error. Any exception, whatever its text, is stored
    // as "err.internal".
    const std::vector<Case> cases = {
        {"success", [](JobContext&) -> BodyResult { return Outcome::Completed; }, "done", true, nullptr, false},
        {"error", [](JobContext&) -> BodyResult { return std::unexpected(std::string("boom")); }, "failed", false,
         "boom", false},
        {"exception", [](JobContext&) -> BodyResult { throw std::out_of_range("index 7"); }, "failed", false,
         "err.internal", false},
        {"stopped by a cancel",
         [](JobContext& c) -> BodyResult {
             c.cancel->store(true);
             return Outcome::Stopped;
         },
         "cancelled", false, nullptr, true},
        // The flag was set before the end, but the work was stored: the job is done.
        {"cancel after commit",
         [](JobContext& c) -> BodyResult {
             c.cancel->store(true);
             return Outcome::Completed;
         },
         "done", true, nullptr, false},
        {"error after a cancel",
         [](JobContext& c) -> BodyResult {
             c.cancel->store(true);
             return std::unexpected(std::string("ffmpeg: killed"));
         },
         "cancelled", false, "ffmpeg: killed", true},
        {"worker thread fails to start",
         [](JobContext&) -> BodyResult {
             // A system_error like the one raised when a thread cannot be created is handled as
             // any other exception.
             throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
         },
         "failed", false, "err.internal", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both tables are emptied per case so the status and error queries see only this case's
        // row.
        exec("DELETE FROM job");
        exec("DELETE FROM project");
        auto ctx = make();
        const auto id = ctx.job_id;
        jobs::run_job(ctx, c.body);
        EXPECT_EQ(status(id), c.status);
        EXPECT_EQ(error(id), c.error ? c.error : "NULL");
        // A zero wait finds the event only if it was already emitted, so this checks that run_job
        // sends "job:done" before returning.
        const auto done = events->wait_done(id, std::chrono::milliseconds(0));
        ASSERT_FALSE(done.is_null());
        EXPECT_EQ(done["ok"], c.ok);
        EXPECT_EQ(done["error"], c.error ? nlohmann::ordered_json(c.error) : nlohmann::ordered_json(nullptr));
        EXPECT_EQ(done["cancelled"], c.cancelled);
        // cancel_job returns false once the job has left the registry, which must happen for every
        // outcome.
        EXPECT_FALSE(state->cancel_job(id)) << "still registered";
    }
}

// The row is final and the registry entry gone before "job:done" goes out, so a page that starts
// the next job on "job:done" is never refused; payload fields in their fixed order.
TEST_F(job_lifecycle, done_event_comes_last_with_fields_in_order) {
    // A sink that reacts to "job:done" only, so the test can inspect the database and the registry
    // at the very moment the event is emitted.
    struct Probe final : EventSink {
        std::function<void(const nlohmann::ordered_json&)> on_done;
        void emit(std::string_view name, const nlohmann::ordered_json& p) noexcept override {
            if (name == job_done_event) on_done(p);
        }
    };
    auto probe = std::make_shared<Probe>();
    auto project = add_project();
    std::string seen_status;
    // Stays -1 if the callback never runs.
    int64_t live = -1;
    nlohmann::ordered_json payload;
    // Inside the event the row must already read "done" and settle_jobs must count no live jobs;
    // -2 marks a settle_jobs error so it cannot pass as 0.
    probe->on_done = [&](const nlohmann::ordered_json& p) {
        payload = p;
        seen_status = status(p["job_id"].get<std::string>());
        auto n = state->settle_jobs(project);
        live = n ? *n : -2;
    };
    auto ctx = jobs::create_job(state, probe, project, "export", "{}");
    ASSERT_TRUE(ctx);
    jobs::run_job(*ctx, [](JobContext& c) -> BodyResult {
        c.progress("export", 0.5, "prog.writeFile", nlohmann::json{{"total", 2}, {"name", "a"}, {"done", 1}});
        return Outcome::Completed;
    });
    EXPECT_EQ(seen_status, "done");
    EXPECT_EQ(live, 0);
    // The exact dump pins the field order job_id, kind, ok, error, cancelled, which ordered_json
    // keeps as inserted.
    EXPECT_EQ(payload.dump(),
              R"({"job_id":")" + ctx->job_id + R"(","kind":"export","ok":true,"error":null,"cancelled":false})");
}

TEST_F(job_lifecycle, progress_event_and_row) {
    auto ctx = make("prepare");
    // A created job starts "queued"; its first progress call moves it to "running" and stores the
    // message key.
    EXPECT_EQ(status(ctx.job_id), "queued");
    ctx.progress("prepare", 0.25, "prog.analyzeFile", nlohmann::json{{"total", 4}, {"name", "b.wav"}, {"done", 1}});
    EXPECT_EQ(status(ctx.job_id), "running");
    EXPECT_EQ(scalar("SELECT message FROM job WHERE id=?1", ctx.job_id), "prog.analyzeFile");
    // A pct the table refuses still goes out in the event.
    ctx.progress("prepare", 1.5, "prog.analyze");
    // The out-of-range pct of 1.5 leaves the row at 0.25, while the event carries 1.5 and, given
    // no vars, a null "vars".
    const auto all = events->events();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "job:progress");
    // The vars come out sorted by key although built as total, name, done, since plain
    // nlohmann::json keeps object keys sorted.
    EXPECT_EQ(all[0].payload.dump(), R"({"job_id":")" + ctx.job_id +
                                         R"(","kind":"prepare","phase":"prepare","pct":0.25,"message":)"
                                         R"("prog.analyzeFile","vars":{"done":1,"name":"b.wav","total":4}})");
    EXPECT_EQ(all[1].payload["pct"], 1.5);
    EXPECT_TRUE(all[1].payload["vars"].is_null());
    EXPECT_EQ(scalar("SELECT progress FROM job WHERE id=?1", ctx.job_id), "0.25");
    // Ends the job the test left running so it leaves the registry.
    jobs::run_job(ctx, [](JobContext&) -> BodyResult { return Outcome::Completed; });
}

TEST_F(job_lifecycle, panic_goes_to_the_log_file_and_the_log) {
    // process_log is the shared log the runner writes panics to; it is pointed into the fixture's
    // temp dir.
    LogFile& log = process_log();
    log.init(dir.path() / "logs");
    std::ostringstream captured;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    // The state's tool search logs from its own thread: let it end before the logger is swapped.
    (void)state->tools();
    auto previous = spdlog::default_logger();
    // A capturing default logger shows what the runner logs through spdlog; the previous logger is
    // restored after both runs.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("t", sink));
    auto ctx = make("sync");
    jobs::run_job(ctx, [](JobContext&) -> BodyResult { throw std::runtime_error("vector index 9 of 3"); });
    // A thrown value that is not an exception is logged as "unknown panic".
    jobs::run_job(ctx, [](JobContext&) -> BodyResult { throw 42; });
    spdlog::set_default_logger(previous);
    std::ifstream in(*log.path());
    std::stringstream text;
    text << in.rdbuf();
    // Each log file line puts the app version and a space before the message.
    const std::string v = fmt::format("v{} ", app_version);
    EXPECT_NE(text.str().find(v + "sync job stopped by a panic: vector index 9 of 3\n"), std::string::npos);
    EXPECT_NE(text.str().find(v + "sync job stopped by a panic: unknown panic\n"), std::string::npos);
    EXPECT_NE(captured.str().find("sync job stopped by a panic: vector index 9 of 3"), std::string::npos);
    // The spdlog failure line also names the job id and the stored error key.
    EXPECT_NE(captured.str().find("sync job " + ctx.job_id + " failed: err.internal"), std::string::npos);
}

// The callback fires only for failures: one failing and one completed job yield a single
// "err.internal".
TEST_F(job_lifecycle, on_error_sees_every_error) {
    std::vector<std::string> seen;
    auto ctx = make("export");
    jobs::run_job(
        ctx, [](JobContext&) -> BodyResult { throw std::logic_error("x"); },
        [&](const std::string& e) { seen.push_back(e); });
    auto ctx2 = make("export");
    jobs::run_job(
        ctx2, [](JobContext&) -> BodyResult { return Outcome::Completed; },
        [&](const std::string& e) { seen.push_back(e); });
    EXPECT_EQ(seen, std::vector<std::string>{"err.internal"});
}

// Jobs on their own threads: every one ends with exactly one "job:done" and leaves the registry.
// Their work runs three steps of nice below the caller's (the window's), and the caller's stays.
TEST_F(job_lifecycle, threaded_jobs_end_once_each) {
    auto project = add_project();
    // The nice value of the calling thread itself; getpriority with a thread id reads that
    // thread's value.
    const int caller_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    std::vector<std::string> ids;
    // Indexed by i so each worker writes only its own slot.
    std::vector<int> body_nice(8, 0);
    for (int i = 0; i < 8; ++i) {
        auto ctx = jobs::create_job(state, events, project, "prepare", "{}");
        ASSERT_TRUE(ctx);
        ids.push_back(ctx->job_id);
        jobs::start_job(threads, std::move(*ctx), [i, &body_nice](JobContext& c) -> BodyResult {
            body_nice[i] = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
            c.progress("prepare", 0.5, "prog.analyze");
            // Of i = 0 to 7, i = 0, 3 and 6 throw, giving the three failed rows counted below.
            if (i % 3 == 0) throw std::runtime_error("worker failed");
            return Outcome::Completed;
        });
    }
    // Waits for every worker so all rows and events are in place before counting.
    threads.join_all();
    for (const auto& id : ids) {
        int done = 0;
        for (const auto& e : events->events())
            if (e.name == job_done_event && e.payload["job_id"] == id) ++done;
        EXPECT_EQ(done, 1);
        EXPECT_FALSE(state->cancel_job(id));
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM job WHERE status='failed' AND error='err.internal'"), "3");
    // Each body ran 3 nice steps above the caller, capped at 19, the highest nice value: a caller
    // at 18 gives 19.
    for (const int nice : body_nice) EXPECT_EQ(nice, std::min(caller_nice + 3, 19));
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), caller_nice);
}

// The log file: nothing before it is named, the size boundary, a second folder ignored.
TEST(log_file, size_boundary_and_set_once) {
    testing::TempDir dir;
    LogFile log;
    // A line written before init has no file to go to and creates none.
    log.line("before init");
    EXPECT_EQ(log.path(), nullptr);
    log.init(dir.path() / "a");
    // The second init still creates its folder, but the path stays in the first one.
    log.init(dir.path() / "b");
    EXPECT_TRUE(fs::is_directory(dir.path() / "b"));
    ASSERT_NE(log.path(), nullptr);
    EXPECT_EQ(*log.path(), dir.path() / "a" / "quillet.log");
    // The file itself appears only with the first line written after init.
    EXPECT_FALSE(fs::exists(*log.path()));

    // Each size is made by emptying the file and then growing it. At exactly the limit the line is
    // appended. One byte over, the file is emptied first, so only the new line, opening with "[",
    // remains.
    for (const uintmax_t size : {log_size_limit, log_size_limit + 1}) {
        fs::resize_file(testing::write_file(*log.path(), 0), size);
        log.line("two\nlines");
        const auto after = fs::file_size(*log.path());
        std::ifstream in(*log.path());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const std::string tail = fmt::format(" v{} two\nlines\n", app_version);
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        if (size == log_size_limit) {
            EXPECT_GT(after, log_size_limit) << "a file of exactly 1 MiB is appended to";
        } else {
            EXPECT_EQ(text.front(), '[') << "an oversized file is emptied first";
            EXPECT_LT(after, 64u);
        }
    }
}

}  // namespace
}  // namespace quillet
