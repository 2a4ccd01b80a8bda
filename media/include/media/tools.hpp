// Runs outside programs (ffmpeg, ffprobe, curl, unzip): started directly with an argument list
// (never through a shell), standard input empty, standard output and standard error drained
// concurrently and captured in full unless RunOptions caps them. With a time limit the program
// runs in its own process group, and the whole group is killed when the limit passes.
// Errors are MediaError values: Spawn when the program cannot be started, ToolFailed (captured
// stderr, exit code or -1 for a signal or a kill at the limit) for any other outcome than exit
// status 0, NeedsFfmpeg when no program path is configured. A run may also be watched
// (run_watched) and its group killed when the watch says so. Every program ends with the thread
// that started it (a parent-death signal), so none outlives a crashed or killed application.
// A program gets no descriptor of ours but those its arguments name as "/proc/self/fd/{n}/...":
// each at the same number, so that such a path (into a folder held open) means the same for it.
// Also builds the argument lists of every use; times are seconds, rates Hz.
#pragma once

#include "media/types.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace media::tools {

// How a run is bounded; the defaults wait for the end and keep everything.
struct RunOptions {
    std::optional<std::chrono::milliseconds> time_limit;                  // none: wait for the program's end
    std::size_t capture_bytes = std::numeric_limits<std::size_t>::max();  // per stream
    bool stdout_tail = false;  // standard output keeps its last capture_bytes, not its first
};

// One finished run of a program.
struct ProcessOutput {
    int32_t code = 0;          // exit code, or -1 when ended by a signal or killed at the limit
    int signal = 0;            // the signal that ended it, 0 when it exited
    bool timed_out = false;    // its process group was killed because the time limit passed
    bool stopped = false;      // its process group was killed because its watch said stop
    std::string stdout_bytes;  // standard output, raw bytes (the first capture_bytes, or the last)
    std::string stderr_bytes;  // standard error, raw bytes (the last capture_bytes)
};

// Runs `program` with `args` and waits for it; fails only with MediaError::Spawn (any exit status
// and a kill at the time limit are finished runs).
Result<ProcessOutput> run_process(const std::filesystem::path& program, std::span<const std::string> args,
                                  const RunOptions& options = {});

// As run_process, watched: `keep_going` is asked every few milliseconds while the program runs
// (from this thread); false kills its process group, as the time limit does, and marks the run
// `stopped`. For a watch on what the program writes.
Result<ProcessOutput> run_watched(const std::filesystem::path& program, std::span<const std::string> args,
                                  const RunOptions& options, const std::function<bool()>& keep_going);

// As run_process, but a non-zero exit, a signal or a kill at the limit is MediaError::ToolFailed
// (stderr as lossy UTF-8).
Result<ProcessOutput> run_tool(const std::filesystem::path& program, std::span<const std::string> args,
                               const RunOptions& options = {});

// As run_tool; without a program path MediaError::NeedsFfmpeg.
Result<ProcessOutput> run_tool(const std::optional<std::filesystem::path>& program, std::span<const std::string> args,
                               const RunOptions& options = {});

// While alive, every run started on this thread is also watched by `cancel` (when not null):
// the flag going up kills the program's group, and a run asked for once it is up fails at once.
// Lets a cancelled job stop the tool it waits for without passing the flag down every call.
class CancelScope {
  public:
    explicit CancelScope(const std::atomic<bool>* cancel);
    // The calling thread's watch (null outside any scope): a thread started for the same work
    // opens a scope with it, so that one cancel stops the tools of every thread.
    static const std::atomic<bool>* current();
    // Whether the calling thread's watch is up: work of a cancelled job checks it between its
    // steps (packets, parts, routes) and stops.
    static bool cancelled();
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

  private:
    const std::atomic<bool>* previous_;
};

// "{:.6}": fixed point with six decimals ("1.500000").
std::string seconds_text(double seconds);

// ffmpeg: mono f32le samples at rate_hz on standard output.
std::vector<std::string> pcm_args(const std::filesystem::path& in, uint32_t rate_hz);
// ffprobe: "key=value" lines for the given -show_entries text.
std::vector<std::string> probe_args(const std::string& entries, const std::filesystem::path& in);
// ffmpeg: cut duration_s from start_s (used as given; the caller clamps) into 24-bit PCM.
std::vector<std::string> trim_args(const std::filesystem::path& in, double start_s, double duration_s,
                                   const std::filesystem::path& out);
// ffmpeg: video copied, sound replaced by `audio` shifted by offset_s (>= 0: entered that far into
// the audio; < 0 or not a number: delayed by round(-offset_s x 1000) ms, 0 for not a number).
std::vector<std::string> replace_audio_args(const std::filesystem::path& video, const std::filesystem::path& audio,
                                            double offset_s, const std::filesystem::path& out);
// Either program: "-version".
std::vector<std::string> version_args();

}  // namespace media::tools
