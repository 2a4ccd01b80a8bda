// The failure log `quillet.log` in the application data folder: fatal errors and job bodies that
// failed unexpectedly. Each line is "[{unix seconds}] v1.1.6 {message}\n"; a file above 1 MiB is
// emptied before the next line. Nothing here fails: every error is swallowed.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace quillet {

inline constexpr std::uintmax_t log_size_limit = 1'048'576;  // bytes

// A log path that is set once and then only read, from any thread without a lock.
class LogFile {
  public:
    LogFile() = default;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Creates dir (errors ignored) and, the first time only, names <dir>/quillet.log.
    void init(const std::filesystem::path& dir);
    // Appends one line; does nothing before init.
    void line(std::string_view msg) const;
    // The named file, or nullptr before init.
    const std::filesystem::path* path() const { return path_.load(std::memory_order_acquire); }

  private:
    std::once_flag once_;
    std::filesystem::path storage_;  // written once inside once_
    std::atomic<const std::filesystem::path*> path_{nullptr};
};

// The process's log file.
void init_log(const std::filesystem::path& dir);
void log_line(std::string_view msg);
LogFile& process_log();

// The message of an exception, for "... stopped by a panic: {}"; "unknown panic" for an
// exception that carries none.
std::string panic_message(std::exception_ptr e);

}  // namespace quillet
