/*
 * Implements run_program. Two close-on-exec pipes carry the child's standard output and standard
 * error, and posix_spawn starts the child in a new process group with standard input from
 * /dev/null. A poll loop then drains both pipes until each reaches end of file or the deadline
 * passes. Next the child is reaped: when there is a limit, it is polled every 5 ms with WNOHANG.
 * On timeout, the whole group gets SIGKILL and the child is reaped so that it leaves no zombie.
 */
#include "timed_run.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so that the child inherits this process's environment.
extern char** environ;

namespace quillet::detail {

namespace {

using Clock = std::chrono::steady_clock;

// A file descriptor closed by the destructor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    // Gives up ownership without closing, so the caller must close the returned descriptor.
    int release() { int f = fd_; fd_ = -1; return f; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

std::expected<std::pair<Fd, Fd>, int> make_pipe() {
    int p[2];
    // Both ends are close-on-exec, so other programs spawned meanwhile do not inherit them. The
    // child receives its write ends only through the dup2 file actions, whose duplicates are not
    // close-on-exec.
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno);
    return std::pair{Fd(p[0]), Fd(p[1])};
}

// Spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Keeps only the first cap bytes and drops the rest. For example, with cap 10, an 8-byte string
// and a 5-byte chunk, only 2 bytes are appended.
void append_head(std::string& s, const char* data, size_t n, size_t cap) {
    if (s.size() < cap) s.append(data, std::min(n, cap - s.size()));
}

// Lets the string grow to twice cap before cutting it back to the last cap bytes, so the erase
// runs rarely. For example, with cap 100, 190 bytes plus a 20-byte chunk make 210, and 110 bytes
// are erased, leaving 100.
void append_tail(std::string& s, const char* data, size_t n, size_t cap) {
    s.append(data, n);
    if (s.size() > 2 * cap) s.erase(0, s.size() - cap);
}

// A child that was ended by a signal gets -1 rather than a signal number.
int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

}  // namespace

std::expected<RunOutput, std::string> run_program(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  std::optional<std::chrono::milliseconds> limit,
                                                  std::size_t capture_bytes) {
    auto out_pipe = make_pipe();
    if (!out_pipe) return std::unexpected(std::string(std::strerror(out_pipe.error())));
    auto err_pipe = make_pipe();
    if (!err_pipe) return std::unexpected(std::string(std::strerror(err_pipe.error())));

    SpawnSetup setup;
    // With /dev/null as input, a child that reads standard input gets end of file at once instead
    // of waiting on this process's terminal.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe->second.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe->second.get(), 2);
    // An empty mask, and SIGPIPE reset to its default action, keep the child from inheriting
    // blocked signals or an ignored SIGPIPE from this process.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &no_signals);
    posix_spawnattr_setsigdefault(&setup.attr, &default_signals);
    posix_spawnattr_setpgroup(&setup.attr, 0);  // its own group, so a kill reaches its children
    posix_spawnattr_setflags(&setup.attr,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // posix_spawn needs mutable char pointers, so the strings are copied and must stay alive until
    // the call returns. argv[0] is the program path.
    std::vector<char*> argv;
    std::string program_text = program.string();
    argv.push_back(program_text.data());
    std::vector<std::string> arg_copies = args;
    for (auto& a : arg_copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn does no PATH search, so a bare program name is resolved against the current
    // folder.
    const int rc = ::posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    // The parent's write ends must be closed, or the reads would never see end of file after the
    // child exits.
    out_pipe->second.reset();
    err_pipe->second.reset();
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));

    const bool has_deadline = limit.has_value();
    // The deadline is fixed once. remaining_ms returns -1 (wait forever) when there is no limit;
    // otherwise it clamps to 0..60000, so poll never gets a negative timeout and waits at most a
    // minute per round.
    const Clock::time_point deadline = Clock::now() + limit.value_or(std::chrono::milliseconds(0));
    auto remaining_ms = [&]() -> int {
        if (!has_deadline) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
    };

    RunOutput result;
    Fd out_fd = std::move(out_pipe->first);
    Fd err_fd = std::move(err_pipe->first);
    char buf[16384];
    while (out_fd.get() >= 0 || err_fd.get() >= 0) {
        pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
        const int wait_ms = remaining_ms();
        // A wait of 0 means the deadline has passed. The check comes before poll, so a child that
        // keeps writing cannot hold the loop past the limit.
        if (has_deadline && wait_ms == 0) {
            result.timed_out = true;
            break;
        }
        // A poll timeout returns 0 with no events, and the next round then sees remaining_ms at 0
        // and stops.
        const int n = ::poll(fds, 2, wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.timed_out = true;  // cannot watch the program any more: stop it
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed side has fd -1, which poll skips and leaves with revents 0. A hang-up also
            // sets revents, and its read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            // End of file or a read error closes that side, and the loop ends once both sides are
            // closed.
            if (got <= 0) {
                (i == 0 ? out_fd : err_fd).reset();
                continue;
            }
            if (i == 0)
                append_head(result.out, buf, static_cast<size_t>(got), capture_bytes);
            else
                append_tail(result.err, buf, static_cast<size_t>(got), capture_bytes);
        }
    }

    int status = 0;
    if (!result.timed_out) {
        // Both outputs are closed; the program may still linger, so keep to the limit.
        for (;;) {
            // Without a limit this blocks until the child exits. With a limit it polls every 5 ms
            // until the child exits or the deadline passes.
            const pid_t w = ::waitpid(pid, &status, has_deadline ? WNOHANG : 0);
            if (w == pid) {
                result.code = exit_code(status);
                return result;
            }
            // A wait error other than EINTR returns -1 without killing the child.
            if (w < 0 && errno != EINTR) {
                result.code = -1;
                return result;
            }
            if (w == 0) {
                if (remaining_ms() == 0) {
                    result.timed_out = true;
                    break;
                }
                ::usleep(5000);
            }
        }
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Reaps the killed child, retrying on EINTR, so that it leaves no zombie. The code is then -1
    // whatever the status says.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.code = -1;
    return result;
}

}  // namespace quillet::detail
