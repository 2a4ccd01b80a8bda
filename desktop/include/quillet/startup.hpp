// Start-up of the core, shared by the shell and the command runner: logging with an environment
// filter, the fatal-error hook, and the setup step (data folder, log file, the one AppState).
#pragma once

#include "quillet/log_file.hpp"
#include "quillet/state/paths.hpp"
#include "quillet/state/state.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace quillet {

// The name of the library's logger.
inline constexpr std::string_view logger_name = "quillet_desktop_lib";

// Logging to standard output as the default logger: the SPDLOG_LEVEL environment filter, with
// the library's logger at info unless the variable names it. A failure is fatal.
void install_logging();

// The fatal-error hook: an uncaught exception on any thread writes panic_line to the log file,
// a line to standard error and the text to the fatal dialog (when set), then hands on to the
// terminate handler that was installed before (which aborts). Tests may name another log file
// than the process's; it must outlive the process.
void install_panic_hook(const LogFile* log = nullptr);

// "PANIC in thread '{thread_name}': {description}".
std::string panic_line(std::string_view thread_name, std::string_view description);
// "main" on the main thread, the thread's own name, or "unnamed" for a thread nobody named.
std::string current_thread_name();

// Shows the fatal text to a desktop user (the shell's message dialog). Called on the failing
// thread, at most once per process, before it ends; it must not return control to the failure.
using FatalDialog = std::function<void(const std::string& text)>;
void set_fatal_dialog(FatalDialog dialog);

// A fatal stop of start-up: reports "{file}:{line}:{column}\n{message}" like the hook (log file,
// standard error, dialog) and ends the process with status 101.
[[noreturn]] void fatal_error(std::string_view message, std::source_location where = std::source_location::current());

// The application state of a data folder (AppState::create), with what an earlier run left half
// done put right (its exports that never ended). Fails with the state's or the database's error.
std::expected<std::shared_ptr<AppState>, std::string> open_app_state(const std::filesystem::path& data_dir,
                                                                     StateOptions options);

// The setup step: the user folders (XDG), the data folder created, the log file in it, then
// open_app_state on it. Fails with "app data dir" when no folder can be resolved, or with the
// state's error.
std::expected<std::shared_ptr<AppState>, std::string> setup_app(const UserDirs& dirs);
// The same with the user folders resolved from the environment.
std::expected<std::shared_ptr<AppState>, std::string> setup_app(const EnvLookup& env);

// What a user is shown when setup_app failed on a resolved data folder (a full or read-only
// disk, a second copy of the program): the folder and the reason.
std::string startup_failure_text(const std::filesystem::path& data_dir, std::string_view error);

}  // namespace quillet
