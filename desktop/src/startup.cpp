/*
 * Sets up the process: console logging through spdlog, a terminate handler and fatal_error that
 * report a crash, and opening the app's state with recovery of unfinished exports. Both failure
 * paths share the reporting flag. Only the first failure writes to the log file, standard error
 * and the shell's dialog; any later one goes straight to the exit. setup_app starts the log file
 * in the data folder before opening the state. startup_failure_text turns an open failure into the
 * text shown to the user.
 */
#include "quillet/startup.hpp"

#include "quillet/file_io.hpp"
#include "quillet/jobs/export.hpp"
#include "quillet/jobs/leftovers.hpp"

#include "quillet/log_file.hpp"

#include <fmt/format.h>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quillet {

namespace {

std::atomic<const FatalDialog*> fatal_dialog{nullptr};  // set by the shell; never freed
std::terminate_handler previous_terminate = nullptr;    // written once by install_panic_hook
std::atomic<bool> reporting{false};                     // a failure inside the report goes straight to abort
std::atomic<const LogFile*> fatal_log{nullptr};         // the hook's log file; the process's when unset

// The name the process started under: the main thread's name, which new threads inherit.
std::string process_name() {
    // An unreadable file gives an empty name, which never matches below, because an empty thread
    // name has already returned "unnamed".
    const std::string name = file_io::read_text_file("/proc/self/comm").value_or(std::string());
    return name.substr(0, name.find('\n'));
}

// Writes the fatal text to the log file, standard error and the shell's dialog, once per process.
void report_fatal(const std::string& thread, const std::string& description) noexcept {
    try {
        const LogFile* log = fatal_log.load();
        (log != nullptr ? *log : process_log()).line(panic_line(thread, description));
        std::fprintf(stderr, "thread '%s' failed: %s\n", thread.c_str(), description.c_str());
        std::fflush(stderr);
        if (const FatalDialog* dialog = fatal_dialog.load()) (*dialog)(description);
    } catch (...) {
    }
}

void on_terminate() noexcept {
    if (!reporting.exchange(true)) {
        std::string description = "terminate called without an exception in flight";
        // Inside a terminate handler, current_exception holds the exception whose escape called
        // terminate, if there was one.
        if (auto e = std::current_exception()) {
            try {
                description = "uncaught exception\n" + panic_message(e);
            } catch (...) {
            }
        }
        report_fatal(current_thread_name(), description);
    }
    // Chaining lets the earlier handler run too, and skipping on_terminate itself avoids
    // re-entering this handler. abort follows in case that handler returns.
    if (previous_terminate != nullptr && previous_terminate != on_terminate) previous_terminate();
    std::abort();
}

}  // namespace

std::string panic_line(std::string_view thread_name, std::string_view description) {
    return fmt::format("PANIC in thread '{}': {}", thread_name, description);
}

std::string current_thread_name() {
    // The main thread's thread id equals the process id.
    if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "unnamed";
    // A thread nobody named carries the name of the thread that started it.
    if (name == process_name()) return "unnamed";
    return name;
}

void set_fatal_dialog(FatalDialog dialog) {
    fatal_dialog.store(new FatalDialog(std::move(dialog)));  // the old one may be running: kept
}

void fatal_error(std::string_view message, std::source_location where) {
    if (!reporting.exchange(true)) {
        report_fatal(current_thread_name(),
                     fmt::format("{}:{}:{}\n{}", where.file_name(), where.line(), where.column(), message));
    }
    // _Exit ends the process without running atexit handlers or static destructors. It is reached
    // even when another failure already holds the reporting flag, in which case this failure is
    // not reported.
    std::_Exit(101);
}

void install_logging() {
    try {
        auto logger = std::make_shared<spdlog::logger>(std::string(logger_name),
                                                       std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
        spdlog::set_default_logger(logger);
        spdlog::cfg::load_env_levels();
        // The environment may name levels for everything; the library's own records stay at info
        // unless the environment names its logger.
        const char* env = std::getenv("SPDLOG_LEVEL");
        if (env == nullptr || std::string_view(env).find(logger_name) == std::string_view::npos)
            logger->set_level(spdlog::level::info);
    } catch (const std::exception& e) {
        // A failure to set up logging is fatal: it is reported once, and the process exits with
        // status 101.
        fatal_error(fmt::format("logging could not be installed: {}", e.what()));
    }
}

void install_panic_hook(const LogFile* log) {
    fatal_log.store(log);
    std::terminate_handler before = std::set_terminate(on_terminate);
    // Installing the hook twice keeps the first earlier handler, so the chain never loops back to
    // on_terminate.
    if (before != on_terminate) previous_terminate = before;
}

std::expected<std::shared_ptr<AppState>, std::string> open_app_state(const std::filesystem::path& data_dir,
                                                                     StateOptions options) {
    auto state = AppState::create(data_dir, std::move(options));
    if (!state) return state;
    // Unfinished exports are recovered before leftovers are removed. A recovery error stops
    // startup with that error, and the opened state is not returned.
    if (auto r = jobs::recover_exports(**state); !r) return std::unexpected(r.error());
    jobs::remove_what_killed_jobs_left(**state);
    return state;
}

std::expected<std::shared_ptr<AppState>, std::string> setup_app(const UserDirs& dirs) {
    if (dirs.data_dir.empty()) return std::unexpected(std::string("app data dir"));
    // The log file is set up before the state opens, so failures while opening can reach it.
    init_log(dirs.data_dir);
    return open_app_state(dirs.data_dir, state_options(dirs));
}

std::expected<std::shared_ptr<AppState>, std::string> setup_app(const EnvLookup& env) {
    auto dirs = user_dirs(env);
    if (!dirs) return std::unexpected(std::string("app data dir"));
    return setup_app(*dirs);
}

std::string startup_failure_text(const std::filesystem::path& data_dir, std::string_view error) {
    // Only the exact already-running error gets its own text; every other error is shown after the
    // folder name.
    if (error == already_running_error)
        return fmt::format(
            "Quillet is already running with the data folder {}, and its window did not answer. "
            "Close the other Quillet and start it again.",
            data_dir.string());
    return fmt::format(
        "Quillet cannot use its data folder {}:\n{}\n\nCheck that the disk has free space and "
        "that the folder can be written to, then start Quillet again.",
        data_dir.string(), error);
}

}  // namespace quillet
