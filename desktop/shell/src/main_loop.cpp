#include "main_loop.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

namespace quillet::shell {

namespace {

// The task crosses threads under a mutex of its own, so the hand-off is visible to the thread
// sanitizer (GLib's queue locks are futexes it does not see).
struct Posted {
    std::mutex mutex;
    std::function<void()> fn;  // guarded by mutex
};

}  // namespace

void post_to(GMainContext* context, std::function<void()> fn) {
    auto* task = new Posted;
    {
        std::lock_guard lock(task->mutex);
        task->fn = std::move(fn);
    }
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* t = static_cast<Posted*>(data);
            std::function<void()> f;
            {
                std::lock_guard lock(t->mutex);
                f = std::move(t->fn);
            }
            try {
                if (f) f();
            } catch (const std::exception& e) {
                spdlog::error("main loop task: {}", e.what());
            } catch (...) {
                spdlog::error("main loop task failed");
            }
            return G_SOURCE_REMOVE;
        },
        task,
        [](gpointer data) {
            auto* t = static_cast<Posted*>(data);
            { std::lock_guard lock(t->mutex); }  // orders the delete after the hand-off
            delete t;
        });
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
