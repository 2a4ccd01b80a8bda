// Start-up of the core, shared by the shell and the command runner: logging with an environment
// filter, the fatal-error hook, and the setup step (data folder, log file, the one AppState).
#pragma once

#include "quillet/state/paths.hpp"
#include "quillet/state/state.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace quillet {

// Logging to standard output: the SPDLOG_LEVEL environment filter, info by default.
void install_logging();

// The fatal-error hook: "PANIC in thread '{name}': {info}" to the log file, then standard error.
void install_panic_hook();

// The setup step: the user folders (XDG), the data folder created, the log file in it, then
// AppState::create on it. Fails with "app data dir" when no folder can be resolved, or with the
// state's error.
std::expected<std::shared_ptr<AppState>, std::string> setup_app(const UserDirs& dirs);

}  // namespace quillet
