// The command handler: the one way the page reaches the core. A command is a name and a JSON
// object of arguments; the answer is a JSON value, or a refusal text (as a rule a message key
// the page translates). Job events leave through the EventSink. Thread-safe: the shell calls
// dispatch from worker threads, never from its main loop, since some commands block (imports,
// folder sizes, tool probes).
#pragma once

#include "quillet/events.hpp"
#include "quillet/jobs/job.hpp"
#include "quillet/state/state.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// The command names, as the page spells them, in the order of the command table.
std::vector<std::string_view> command_names();

class CommandHandler {
  public:
    // quit is called by `app_quit` (the shell leaves its main loop with status 0).
    CommandHandler(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events, std::function<void()> quit = {});
    ~CommandHandler();  // waits for the jobs it started
    CommandHandler(const CommandHandler&) = delete;
    CommandHandler& operator=(const CommandHandler&) = delete;

    // Runs one command to its end and gives its answer or refusal: "Command {} not found" for a
    // name that is not exactly one of command_names(), "invalid args `{key}` for command `{name}`: {reason}"
    // before any work, "err.internal" when the command failed unexpectedly, else the command's
    // own text. Sync and export jobs, the install and the prepare job of an import are started
    // on the handler's job threads; their events go to the sink.
    std::expected<nlohmann::ordered_json, std::string> dispatch(std::string_view name, const nlohmann::json& args);

    // Waits for every job started so far (tests, the command runner).
    void wait_for_jobs();

  private:
    std::shared_ptr<AppState> state_;
    std::shared_ptr<EventSink> events_;
    std::function<void()> quit_;
    std::mutex start_mutex_;  // held across the live-job check and the creation of a sync or export job
    jobs::JobThreads threads_;
};

}  // namespace quillet
