#include "main_loop.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

namespace quillet::shell {

namespace {

// Tasks cross threads under this mutex, so the hand-off is visible to the thread sanitizer
// (GLib's queue locks are futexes it does not see). One for all: a mutex inside the task would
// itself be memory the poster made and the loop's thread reads unordered.
std::mutex handoff;

struct Posted {
    std::function<void()> fn;  // guarded by handoff
};

void run_posted(const std::function<void()>& f) {
    try {
        if (f) f();
    } catch (const std::exception& e) {
        spdlog::error("main loop task: {}", e.what());
    } catch (...) {
        spdlog::error("main loop task failed");
    }
}

}  // namespace

void post_to(GMainContext* context, std::function<void()> fn) {
    if (g_main_context_is_owner(context)) {
        run_posted(fn);
        return;
    }
    // Always queued otherwise: g_main_context_invoke would run it on a worker thread that finds
    // the default context free (before the loop runs, or between iterations).
    Posted* task = nullptr;
    {
        std::lock_guard lock(handoff);
        task = new Posted{std::move(fn)};
    }
    GSource* idle = g_idle_source_new();
    g_source_set_priority(idle, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        idle,
        [](gpointer data) -> gboolean {
            auto* t = static_cast<Posted*>(data);
            std::function<void()> f;
            {
                std::lock_guard lock(handoff);
                f = std::move(t->fn);
            }
            run_posted(f);
            return G_SOURCE_REMOVE;
        },
        task,
        [](gpointer data) {
            { std::lock_guard lock(handoff); }  // orders the delete after the hand-off
            delete static_cast<Posted*>(data);
        });
    g_source_attach(idle, context);
    g_source_unref(idle);
}

MainLoopEventSink::MainLoopEventSink(GMainContext* context, Deliver deliver)
    : context_(context), deliver_(std::move(deliver)) {}

void MainLoopEventSink::emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept {
    try {
        const int64_t emitted_us = g_get_real_time();
        std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        post_to(context_, [deliver = deliver_, n = std::string(name), t = std::move(text), emitted_us] {
            deliver(n, t, emitted_us);
        });
    } catch (...) {
        // A sink swallows its own errors.
    }
}

}  // namespace quillet::shell
