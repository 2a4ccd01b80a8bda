#include "main_loop.hpp"

#include <spdlog/spdlog.h>

namespace quillet::shell {

void post_to(GMainContext* context, std::function<void()> fn) {
    auto* task = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (const std::exception& e) {
                spdlog::error("main loop task: {}", e.what());
            } catch (...) {
                spdlog::error("main loop task failed");
            }
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

MainLoopEventSink::MainLoopEventSink(GMainContext* context, Deliver deliver)
    : context_(context), deliver_(std::move(deliver)) {}

void MainLoopEventSink::emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept {
    try {
        std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        post_to(context_, [deliver = deliver_, n = std::string(name), t = std::move(text)] { deliver(n, t); });
    } catch (...) {
        // A sink swallows its own errors.
    }
}

}  // namespace quillet::shell
