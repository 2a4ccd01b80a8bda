#include "quillet/jobs/job.hpp"

#include "quillet/log_file.hpp"

#include <media/tools.hpp>

#include <spdlog/spdlog.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

namespace quillet::jobs {

void run_parts_here(size_t parts, const std::function<void(size_t part)>& run_part) {
    for (size_t i = 0; i < parts; ++i) run_part(i);
}

void JobContext::progress(std::string_view phase, double fraction, std::string_view message,
                          nlohmann::json vars) const {
    emit_progress(*events, state->db(), job_id, kind, phase, fraction, message, std::move(vars));
}

bool JobContext::seal_against_cancel() const {
    if (!state) return !cancel_requested();
    return state->seal_job(job_id, cancel);
}

std::expected<JobContext, std::string> create_job(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events,
                                                  std::string_view project_id, std::string_view kind,
                                                  std::string_view params_json) {
    auto job = state->create_job(project_id, kind, params_json);
    if (!job) return std::unexpected(job.error());
    JobContext ctx;
    ctx.events = std::move(events);
    ctx.state = std::move(state);
    ctx.job_id = std::move(job->id);
    ctx.project_id = std::string(project_id);
    ctx.kind = std::string(kind);
    ctx.cancel = std::move(job->cancel);
    return ctx;
}

void emit_progress(EventSink& events, DbAccess db, std::string_view job_id, std::string_view kind,
                   std::string_view phase, double fraction, std::string_view message, nlohmann::json vars) {
    (void)db::set_job_progress(db, job_id, phase, fraction, message);
    JobProgressEvent e;
    e.job_id = std::string(job_id);
    e.kind = std::string(kind);
    e.phase = std::string(phase);
    e.fraction = fraction;
    e.message = std::string(message);
    e.vars = std::move(vars);
    emit(events, e);
}

void finish_job(EventSink& events, AppState& state, std::string_view job_id, std::string_view kind,
                const std::expected<void, std::string>& result, bool cancelled) {
    const char* status = cancelled ? "cancelled" : result ? "done" : "failed";
    std::optional<std::string> error;
    if (!result) {
        error = result.error();
        spdlog::warn("{} job {} failed: {}", kind, job_id, result.error());
    }
    (void)db::set_job_status(state.db(), job_id, status, error);
    state.job_finished(job_id);
    JobDoneEvent e;
    e.job_id = std::string(job_id);
    e.kind = std::string(kind);
    e.ok = result.has_value() && !cancelled;
    e.error = std::move(error);
    e.cancelled = cancelled;
    emit(events, e);
}

namespace {

void log_panic(std::string_view kind, const std::string& message) noexcept {
    try {
        spdlog::error("{} job stopped by a panic: {}", kind, message);
        log_line(fmt::format("{} job stopped by a panic: {}", kind, message));
    } catch (...) {
    }
}

}  // namespace

void run_job(JobContext& ctx, const Body& body, const std::function<void(const std::string&)>& on_error) {
    ctx.started = std::chrono::steady_clock::now();
    BodyResult result = std::unexpected(std::string(err_internal));
    try {
        // A cancel also ends the tool the body waits for.
        const media::tools::CancelScope scope(ctx.cancel.get());
        result = body(ctx);
    } catch (...) {
        log_panic(ctx.kind, panic_message(std::current_exception()));
        result = std::unexpected(std::string(err_internal));
    }
    // Once the body has returned, a cancel can stop nothing: it is answered as too late. A body
    // that stores its work seals itself before it does; sealing here again changes nothing then.
    if (result && *result == Outcome::Completed) (void)ctx.seal_against_cancel();
    try {
        if (!result && on_error) on_error(result.error());
    } catch (...) {
        log_panic(ctx.kind, panic_message(std::current_exception()));
    }
    // A body that ran to its end is done even when a cancel arrived meanwhile; an error after a
    // cancel counts as cancelled, with its text kept.
    bool cancelled = false;
    std::expected<void, std::string> final_result;
    if (result) {
        cancelled = *result == Outcome::Stopped;
    } else {
        cancelled = ctx.cancel_requested();
        final_result = std::unexpected(result.error());
    }
    try {
        finish_job(*ctx.events, *ctx.state, ctx.job_id, ctx.kind, final_result, cancelled);
    } catch (...) {
        // Only memory can fail here; the registry entry must still go.
        ctx.state->job_finished(ctx.job_id);
    }
}

void lower_below_the_window() {
    // Three steps of nice: a share of a contended core a little over half the window's, so its
    // threads win the core when they wake, while beside one busy process per core a job takes at
    // most (1024 + 526) / (2 * 526) = 1.47 times as long; with cores to spare, no longer at all.
    constexpr int steps = 3;
    const auto tid = static_cast<id_t>(::gettid());
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (now == -1 && errno != 0) return;
    (void)::setpriority(PRIO_PROCESS, tid, std::min(now + steps, 19));
}

void JobThreads::reap_locked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->finished->load()) {
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

void JobThreads::start(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    reap_locked();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread t([fn = std::move(fn), finished]() noexcept {
        lower_below_the_window();
        try {
            fn();
        } catch (...) {
            log_panic("job thread", panic_message(std::current_exception()));
        }
        finished->store(true);
    });
    threads_.push_back(Entry{std::move(t), std::move(finished)});
}

void JobThreads::join_all() {
    std::vector<Entry> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(threads_);
    }
    for (auto& e : all) {
        if (e.thread.joinable()) e.thread.join();
    }
}

void start_job(JobThreads& threads, JobContext ctx, Body body, std::function<void(const std::string&)> on_error) {
    auto shared = std::make_shared<JobContext>(std::move(ctx));
    try {
        threads.start(
            [shared, body = std::move(body), on_error = std::move(on_error)] { run_job(*shared, body, on_error); });
    } catch (...) {
        log_panic(shared->kind, panic_message(std::current_exception()));
        if (on_error) {
            try {
                on_error(std::string(err_internal));
            } catch (...) {
            }
        }
        finish_job(*shared->events, *shared->state, shared->job_id, shared->kind,
                   std::unexpected(std::string(err_internal)), false);
    }
}

}  // namespace quillet::jobs
