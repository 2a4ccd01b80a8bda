#include "quillet/commands/handler.hpp"

#include <fmt/format.h>

// Placeholder until the command table is built: every command is refused.
namespace quillet {

CommandHandler::CommandHandler(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events,
                               std::function<void()> quit)
    : state_(std::move(state)), events_(std::move(events)), quit_(std::move(quit)) {}

CommandHandler::~CommandHandler() { threads_.join_all(); }

std::expected<nlohmann::ordered_json, std::string> CommandHandler::dispatch(std::string_view name,
                                                                            const nlohmann::json&) {
    return std::unexpected(fmt::format("unknown command `{}`", name));
}

void CommandHandler::wait_for_jobs() { threads_.join_all(); }

}  // namespace quillet
