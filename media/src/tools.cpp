#include "media/tools.hpp"

#include "rawio.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace media::tools {

namespace {

std::string os_error_text(int err) {
    return std::system_category().message(err);
}

// Pipe with both ends close-on-exec, so programs started by other threads never inherit them.
bool make_pipe(rawio::Fd& read_end, rawio::Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = rawio::Fd(fds[0]);
    write_end = rawio::Fd(fds[1]);
    return true;
}

// The watch of the calling thread's cancellable scope, if any (see CancelScope).
thread_local const std::atomic<bool>* scope_cancel = nullptr;

// Most descriptors a program gets through "/proc/self/fd/{n}" arguments.
constexpr std::size_t max_passed_descriptors = 8;

// The descriptors that arguments name as "/proc/self/fd/{n}" or "/proc/self/fd/{n}/..." (n from 3
// on, open here), ascending: the program gets each at the same number, so that such a path names
// for it what it names for us (a folder we hold open, reached through no path anyone else could
// change meanwhile).
std::vector<int> named_descriptors(std::span<const std::string> args) {
    constexpr std::string_view prefix = "/proc/self/fd/";
    std::vector<int> fds;
    for (const auto& a : args) {
        if (!a.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(a).substr(prefix.size());
        int fd = -1;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), fd);
        if (ec != std::errc() || (end != rest.data() + rest.size() && *end != '/')) continue;
        if (fd < 3 || ::fcntl(fd, F_GETFD) == -1) continue;
        if (std::find(fds.begin(), fds.end(), fd) == fds.end() && fds.size() < max_passed_descriptors)
            fds.push_back(fd);
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

// In a child before its exec: closes every descriptor from 3 on but those of `keep` (ascending).
// Async-signal-safe.
void close_inherited(std::span<const int> keep, int open_max) {
    unsigned from = 3;
    bool ranged = true;
    for (const int k : keep) {
        const auto fd = static_cast<unsigned>(k);
        if (k < 3 || fd < from) continue;
        if (fd > from) ranged = ranged && ::close_range(from, fd - 1, 0) == 0;
        from = fd + 1;
    }
    if (ranged && ::close_range(from, ~0U, 0) == 0) return;
    for (int fd = 3; fd < open_max; ++fd)
        if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
}

// Starts the program in a child that ends with us: the parent-death signal kills it when the
// thread that started it (which waits for it) or the whole process goes, so no tool keeps
// writing after a crash or a kill. Only async-signal-safe calls run between fork and exec.
// Returns 0 and the pid, or the errno of the failed start (the exec's own error included).
int spawn_child(const char* program, char* const argv[], int out_fd, int err_fd, bool own_group,
                std::span<const int> passed, pid_t& pid) {
    rawio::Fd status_r, status_w;
    if (!make_pipe(status_r, status_w)) return errno;
    std::array<int, max_passed_descriptors + 1> keep{};
    std::size_t kept = 0;
    for (const int fd : passed) keep[kept++] = fd;
    keep[kept++] = status_w.get();
    std::sort(keep.begin(), keep.begin() + static_cast<std::ptrdiff_t>(kept));
    const pid_t parent = ::getpid();
    // Where the child's closing of inherited descriptors stops when the kernel has no close_range.
    rlimit files{};
    const int open_max = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                             ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                             : 1 << 16;
    sigset_t all, old;
    sigfillset(&all);
    // No handler of ours may run in the child before the exec.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t child = ::fork();
    if (child == 0) {
        auto fail = [&](int err) {
            (void)!::write(status_w.get(), &err, sizeof err);
            ::_exit(127);
        };
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
        if (::getppid() != parent) ::_exit(127);  // the parent already went
        if (own_group && ::setpgid(0, 0) != 0) fail(errno);
        const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_fd < 0) fail(errno);
        if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0)
            fail(errno);
        // The program gets its three streams and the descriptors its arguments name, nothing
        // else, whatever a library of ours opened without close-on-exec (the status pipe closes
        // with the exec).
        for (const int fd : passed)
            if (::fcntl(fd, F_SETFD, 0) != 0) fail(errno);
        close_inherited(std::span<const int>(keep.data(), kept), open_max);
        // Default handling of SIGPIPE (which we ignore; our handlers go with the exec anyway)
        // and nothing blocked, whatever ours are.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(program, argv, environ);
        fail(errno);
    }
    const int fork_error = child < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (child < 0) return fork_error;
    status_w.reset();
    int err = 0;
    const ssize_t n = sysio::read(status_r.get(), &err, sizeof err);
    if (n == static_cast<ssize_t>(sizeof err)) {
        int status = 0;
        (void)sysio::retry_on_eintr([&] { return ::waitpid(child, &status, 0); });
        return err;
    }
    pid = child;
    return 0;
}

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Limits beyond a century are no limit in practice and would overflow the clock.
Deadline deadline_after(const std::optional<std::chrono::milliseconds>& limit) {
    if (!limit) return std::nullopt;
    const auto bounded =
        std::clamp<std::chrono::milliseconds>(*limit, std::chrono::milliseconds(0), std::chrono::hours(24 * 365 * 100));
    return Clock::now() + bounded;
}

// Milliseconds left for poll: -1 without a deadline, 0 once it has passed, at most a minute.
int wait_ms(const Deadline& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

// Standard output keeps its first `cap` bytes: that is where the answers are.
void append_head(std::string& s, const char* data, std::size_t n, std::size_t cap) {
    if (s.size() < cap) s.append(data, std::min(n, cap - s.size()));
}

// Standard error keeps its last bytes (the error is at the end); trimmed only past twice the cap
// so that each byte is moved a bounded number of times.
void append_tail(std::string& s, const char* data, std::size_t n, std::size_t cap) {
    s.append(data, n);
    if (s.size() > cap && s.size() - cap > cap) s.erase(0, s.size() - cap);
}

// How often a watched run asks its watch.
constexpr int watch_ms = 20;

// Reads both pipes until both are closed, whichever has data first, so that a program filling one
// stream never blocks while we wait on the other. Stops early when the deadline passes or the
// watch says stop.
int drain(int out_fd, int err_fd, ProcessOutput& result, const RunOptions& options, const Deadline& deadline,
          const std::function<bool()>& keep_going) {
    const std::size_t cap = options.capture_bytes;
    std::array<char, 65536> buf;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        int timeout_ms = wait_ms(deadline);
        if (timeout_ms == 0) {
            result.timed_out = true;
            return 0;
        }
        if (keep_going) {
            if (!keep_going()) {
                result.stopped = true;
                return 0;
            }
            timeout_ms = timeout_ms < 0 ? watch_ms : std::min(timeout_ms, watch_ms);
        }
        if (sysio::retry_on_eintr([&] { return ::poll(fds, 2, timeout_ms); }) < 0) return errno;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = sysio::read(fds[i].fd, buf.data(), buf.size());
            if (n > 0) {
                if (i == 0 && !options.stdout_tail)
                    append_head(result.stdout_bytes, buf.data(), static_cast<std::size_t>(n), cap);
                else if (i == 0)
                    append_tail(result.stdout_bytes, buf.data(), static_cast<std::size_t>(n), cap);
                else
                    append_tail(result.stderr_bytes, buf.data(), static_cast<std::size_t>(n), cap);
            } else if (n == 0 || errno != EAGAIN) {
                fds[i].fd = -1;  // closed (or broken): stop watching it
                --open_count;
            }
        }
    }
    return 0;
}

// Waits for the program's end. With a deadline or a watch it may still linger after closing its
// outputs, so it is checked every few milliseconds and its process group killed once the
// deadline passes or the watch says stop.
// Returns 0 or the errno of a failed wait.
int wait_for(pid_t pid, const Deadline& deadline, const std::function<bool()>& keep_going, ProcessOutput& result,
             int& status) {
    if ((deadline || keep_going) && !result.timed_out && !result.stopped) {
        for (;;) {
            const pid_t w = sysio::retry_on_eintr([&] { return ::waitpid(pid, &status, WNOHANG); });
            if (w == pid) return 0;
            if (w < 0) return errno;
            const int left_ms = deadline ? wait_ms(deadline) : 5;
            if (left_ms == 0) {
                result.timed_out = true;
                break;
            }
            if (keep_going && !keep_going()) {
                result.stopped = true;
                break;
            }
            const timespec pause{0, std::min(left_ms, 5) * 1'000'000L};
            ::nanosleep(&pause, nullptr);
        }
    }
    // The group: children holding the pipes die too.
    if (result.timed_out || result.stopped) ::kill(-pid, SIGKILL);
    if (sysio::retry_on_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return errno;
    return 0;
}

}  // namespace

Result<ProcessOutput> run_process(const std::filesystem::path& program, std::span<const std::string> args,
                                  const RunOptions& options) {
    return run_watched(program, args, options, {});
}

Result<ProcessOutput> run_watched(const std::filesystem::path& program, std::span<const std::string> args,
                                  const RunOptions& options, const std::function<bool()>& keep_going) {
    rawio::Fd out_r, out_w, err_r, err_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))
        return std::unexpected(MediaError::spawn(os_error_text(errno)));

    // A run inside a cancellable scope is watched by its flag as well.
    const std::atomic<bool>* cancel = scope_cancel;
    std::function<bool()> watch = keep_going;
    if (cancel) {
        watch = [cancel, keep_going] { return !cancel->load() && (!keep_going || keep_going()); };
        if (cancel->load()) return std::unexpected(MediaError::spawn(os_error_text(ECANCELED)));
    }

    const std::string program_text = program.string();
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program_text.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const Deadline deadline = deadline_after(options.time_limit);
    pid_t pid = 0;
    // A program that may be killed gets a group of its own, so that the kill reaches its children.
    const bool own_group = options.time_limit.has_value() || static_cast<bool>(watch);
    const std::vector<int> passed = named_descriptors(args);
    if (const int rc = spawn_child(program_text.c_str(), argv.data(), out_w.get(), err_w.get(), own_group, passed, pid);
        rc != 0)
        return std::unexpected(MediaError::spawn(os_error_text(rc)));
    out_w.reset();
    err_w.reset();

    ProcessOutput result;
    const int drain_error = drain(out_r.get(), err_r.get(), result, options, deadline, watch);
    out_r.reset();  // a program still writing now gets SIGPIPE instead of blocking forever
    err_r.reset();
    int status = 0;
    if (const int wait_error = wait_for(pid, deadline, watch, result, status); wait_error != 0)
        return std::unexpected(MediaError::spawn(os_error_text(wait_error)));
    if (drain_error != 0) return std::unexpected(MediaError::spawn(os_error_text(drain_error)));
    for (std::string* tail : {&result.stderr_bytes, options.stdout_tail ? &result.stdout_bytes : nullptr})
        if (tail && tail->size() > options.capture_bytes) tail->erase(0, tail->size() - options.capture_bytes);
    if (WIFEXITED(status) && !result.timed_out && !result.stopped) {
        result.code = WEXITSTATUS(status);
    } else {
        result.code = -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return result;
}

CancelScope::CancelScope(const std::atomic<bool>* cancel) : previous_(scope_cancel) {
    scope_cancel = cancel;
}
CancelScope::~CancelScope() {
    scope_cancel = previous_;
}
const std::atomic<bool>* CancelScope::current() {
    return scope_cancel;
}
bool CancelScope::cancelled() {
    return scope_cancel != nullptr && scope_cancel->load(std::memory_order_relaxed);
}

Result<ProcessOutput> run_tool(const std::filesystem::path& program, std::span<const std::string> args,
                               const RunOptions& options) {
    auto r = run_process(program, args, options);
    if (r && r->code != 0) return std::unexpected(MediaError::tool_failed(utf8_lossy(r->stderr_bytes), r->code));
    return r;
}

Result<ProcessOutput> run_tool(const std::optional<std::filesystem::path>& program, std::span<const std::string> args,
                               const RunOptions& options) {
    if (!program) return std::unexpected(MediaError::needs_ffmpeg());
    return run_tool(*program, args, options);
}

std::string seconds_text(double seconds) {
    return fmt::format("{:.6f}", seconds);
}

std::vector<std::string> pcm_args(const std::filesystem::path& in, uint32_t rate_hz) {
    return {"-v",  "error", "-nostdin", "-i",  in.string(), "-vn", "-sn",
            "-dn", "-map",  "0:a:0",    "-ac", "1",         "-ar", std::to_string(rate_hz),
            "-f",  "f32le", "-"};
}

std::vector<std::string> probe_args(const std::string& entries, const std::filesystem::path& in) {
    return {"-v", "error", "-show_entries", entries, "-of", "flat=s=_", in.string()};
}

std::vector<std::string> trim_args(const std::filesystem::path& in, double start_s, double duration_s,
                                   const std::filesystem::path& out) {
    return {"-v",        "error",
            "-nostdin",  "-y",
            "-ss",       seconds_text(start_s),
            "-i",        in.string(),
            "-t",        seconds_text(duration_s),
            "-vn",       "-c:a",
            "pcm_s24le", out.string()};
}

std::vector<std::string> replace_audio_args(const std::filesystem::path& video, const std::filesystem::path& audio,
                                            double offset_s, const std::filesystem::path& out) {
    std::vector<std::string> a{"-v", "error", "-nostdin", "-y", "-i", video.string()};
    if (offset_s >= 0) {
        a.insert(a.end(), {"-ss", seconds_text(offset_s), "-i", audio.string(), "-map", "0:v:0", "-map", "1:a:0"});
    } else {
        const long long delay_ms = std::isnan(offset_s) ? 0 : std::llround(-offset_s * 1000.0);
        a.insert(a.end(), {"-i", audio.string(), "-map", "0:v:0", "-filter_complex",
                           fmt::format("[1:a]adelay={}:all=1[a]", delay_ms), "-map", "[a]"});
    }
    a.insert(a.end(), {"-c:v", "copy", "-c:a", "pcm_s16le", "-shortest", out.string()});
    return a;
}

std::vector<std::string> version_args() {
    return {"-version"};
}

}  // namespace media::tools
