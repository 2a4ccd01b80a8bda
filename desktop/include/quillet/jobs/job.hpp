// What every job shares: the row, the live registry entry, progress and done events, the runner
// that turns any failure of a body into a final status, and the threads the bodies run on.
// Progress is a fraction 0..1; errors are display texts or message keys ("err.internal").
//
// A body returns its outcome: completed (its work is stored), stopped early by a cancel, or an
// error. Before the step that stores or ships its work a body seals itself against cancels
// (JobContext::seal_against_cancel): a cancel that came first stops it, one that comes later is
// answered as too late (job_cancel answers false) and the job ends as its work did. The job ends
// 'cancelled' only when the body stopped early (or failed after a cancel).
// At the end the row gets its final status, then the job leaves the live registry, then
// "job:done" goes out: a page that starts the next job on "job:done" is never refused.
#pragma once

#include "quillet/events.hpp"
#include "quillet/state/state.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillet::jobs {

inline constexpr std::string_view kind_prepare = "prepare";
inline constexpr std::string_view kind_sync = "sync";
inline constexpr std::string_view kind_export = "export";

// The error text of a body that failed unexpectedly.
inline constexpr std::string_view err_internal = "err.internal";

// How a body ended when it did not fail.
enum class Outcome {
    Completed,  // ran to its end; whatever it stores is stored
    Stopped,    // returned early because the cancel flag was set
};
using BodyResult = std::expected<Outcome, std::string>;

// What a job body is given.
struct JobContext {
    std::shared_ptr<EventSink> events;
    std::shared_ptr<AppState> state;
    std::string job_id;
    std::string project_id;
    std::string kind;
    CancelFlag cancel;
    std::chrono::steady_clock::time_point started{};  // set by the runner

    bool cancel_requested() const { return cancel && cancel->load(); }
    // Passes the job's last point of cancel: false when a cancel came first (the body then stops
    // without storing or shipping anything); true otherwise, and every later cancel is refused as
    // too late.
    bool seal_against_cancel() const;
    // emit_progress for this job.
    void progress(std::string_view phase, double fraction, std::string_view message,
                  nlohmann::json vars = nullptr) const;
};

// Runs run_part(0) .. run_part(parts - 1) of one piece of a job's work, on the calling thread and
// perhaps on idle workers, and returns when all have ended (rethrowing the first exception of a
// part).
using PartRunner = std::function<void(size_t parts, const std::function<void(size_t part)>& run_part)>;
// The runner without helpers: the parts one after the other on the calling thread.
void run_parts_here(size_t parts, const std::function<void(size_t part)>& run_part);

// Creates the job row ('queued') and registers its cancel flag; the context has no events yet.
std::expected<JobContext, std::string> create_job(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events,
                                                  std::string_view project_id, std::string_view kind,
                                                  std::string_view params_json);

// Records the progress on the row (errors, and a fraction the table refuses, are ignored) and emits
// "job:progress" with the same values.
void emit_progress(EventSink& events, DbAccess db, std::string_view job_id, std::string_view kind,
                   std::string_view phase, double fraction, std::string_view message, nlohmann::json vars);

// Final status ('cancelled' when cancelled, 'done' on success, else 'failed'; an error is logged
// as "{kind} job {id} failed: {error}"), then the registry entry is dropped, then "job:done".
void finish_job(EventSink& events, AppState& state, std::string_view job_id, std::string_view kind,
                const std::expected<void, std::string>& result, bool cancelled);

// Runs body under the runner rule: any exception becomes "err.internal" (logged at error level
// and to the log file as "{kind} job stopped by a panic: {message}"); on_error, when given, sees
// every error text before the job is finished (the export job records it on its row).
using Body = std::function<BodyResult(JobContext&)>;
void run_job(JobContext& ctx, const Body& body, const std::function<void(const std::string&)>& on_error = {});

// Lowers the calling thread three steps of nice below where it runs (at most to 19); the threads
// and programs it starts inherit it. Failing to lower it changes nothing else.
void lower_below_the_window();

// The threads job bodies run on, one std::thread per job, a little below the priority of the
// thread that starts them (the window's), so that on a small machine the window's threads win the
// core over the job's workers when they wake (on one core at nice 0 the window fell up to 600 ms
// behind during an analysis, at nice 3 up to 455 ms). Lowered far (nice 10), a job beside other
// busy work in the same session took two to five times as long. Joining is left to the owner (its
// destructor joins all), so no job outlives the state it was given.
class JobThreads {
  public:
    JobThreads() = default;
    JobThreads(const JobThreads&) = delete;
    JobThreads& operator=(const JobThreads&) = delete;
    ~JobThreads() { join_all(); }

    // Starts fn on a new thread; throws std::system_error when no thread can be started.
    void start(std::function<void()> fn);
    // Waits for every job thread started so far.
    void join_all();

  private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    void reap_locked();
    std::mutex mutex_;
    std::vector<Entry> threads_;  // guarded by mutex_
};

// Runs the job on a thread of `threads`. When no thread can be started the job is finished at
// once as failed with "err.internal".
void start_job(JobThreads& threads, JobContext ctx, Body body, std::function<void(const std::string&)> on_error = {});

}  // namespace quillet::jobs
