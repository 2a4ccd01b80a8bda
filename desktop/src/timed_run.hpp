// Runs an outside program to its end with an optional time limit: started directly with an
// argument list (never a shell) in its own process group, standard input from /dev/null,
// standard output and standard error drained together. When the limit passes, the whole
// process group is killed. Captures are capped so that a chatty program cannot grow memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillet::detail {

struct RunOutput {
    int code = 0;            // exit code; -1 when ended by a signal or killed at the limit
    bool timed_out = false;  // killed because the time limit passed
    std::string out;         // the first capture_bytes of standard output
    std::string err;         // the last capture_bytes of standard error (or a little more)
};

// Fails only when the program cannot be started, with the system's error text.
std::expected<RunOutput, std::string> run_program(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  std::optional<std::chrono::milliseconds> limit,
                                                  std::size_t capture_bytes = 1 << 20);

}  // namespace quillet::detail
