// The system calls that open, read, write, sync, close and rename files, as every library makes
// them through its own I/O module. A call cut short by a signal (EINTR) is repeated here and
// nowhere else; every descriptor is opened close-on-exec. Each call returns what the system call
// returns, with errno set when it fails.
//
// The failure seam: a test makes the calls of one kind fail from the nth on (a disk that fills
// on the third write, a close that reports a delayed write error) without reaching the system,
// to check what the callers keep and say. Production code never arms it; an unarmed call costs
// one atomic increment. Header-only, so that the libraries that depend on nothing else of ours
// can share it.
#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <fcntl.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

namespace sysio {

// The kinds of calls the seam counts and can make fail.
enum class Call : unsigned { Open, Read, Write, Sync, Close, Rename };
inline constexpr unsigned call_kinds = 6;

namespace detail {

struct Seam {
    std::atomic<uint64_t> made{0};     // calls of this kind so far
    std::atomic<uint64_t> fail_at{0};  // the first call number that fails; 0: none
    std::atomic<int> error{0};         // the errno it fails with
};

inline std::array<Seam, call_kinds> seams{};

// Counts the call; the errno it is made to fail with, else 0.
inline int injected(Call call) {
    Seam& s = seams[static_cast<unsigned>(call)];
    const uint64_t n = s.made.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t at = s.fail_at.load(std::memory_order_acquire);
    return at != 0 && n >= at ? s.error.load(std::memory_order_relaxed) : 0;
}

// -1 with errno set to err: how an injected failure looks to the caller.
inline int fail_with(int err) {
    errno = err;
    return -1;
}

}  // namespace detail

// Calls `call` again for as long as it fails with EINTR; its last result (negative with errno
// set on a failure).
template <class F>
auto retry_on_eintr(F&& call) {
    for (;;) {
        const auto r = call();
        if (!(r < 0) || errno != EINTR) return r;
    }
}

// open(2) with O_CLOEXEC added.
inline int open(const char* path, int flags, mode_t mode = 0) {
    if (const int err = detail::injected(Call::Open)) return detail::fail_with(err);
    return retry_on_eintr([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

inline ssize_t read(int fd, void* buf, std::size_t len) {
    if (const int err = detail::injected(Call::Read)) return detail::fail_with(err);
    return retry_on_eintr([&] { return ::read(fd, buf, len); });
}

inline ssize_t pread(int fd, void* buf, std::size_t len, off_t offset) {
    if (const int err = detail::injected(Call::Read)) return detail::fail_with(err);
    return retry_on_eintr([&] { return ::pread(fd, buf, len, offset); });
}

inline ssize_t write(int fd, const void* buf, std::size_t len) {
    if (const int err = detail::injected(Call::Write)) return detail::fail_with(err);
    return retry_on_eintr([&] { return ::write(fd, buf, len); });
}

inline ssize_t pwrite(int fd, const void* buf, std::size_t len, off_t offset) {
    if (const int err = detail::injected(Call::Write)) return detail::fail_with(err);
    return retry_on_eintr([&] { return ::pwrite(fd, buf, len, offset); });
}

inline int fsync(int fd) {
    if (const int err = detail::injected(Call::Sync)) return detail::fail_with(err);
    return retry_on_eintr([&] { return ::fsync(fd); });
}

inline int fdatasync(int fd) {
    if (const int err = detail::injected(Call::Sync)) return detail::fail_with(err);
    return retry_on_eintr([&] { return ::fdatasync(fd); });
}

// close(2), never repeated: Linux releases the descriptor even when close fails. A failure
// made by the seam still releases it.
inline int close(int fd) {
    const int err = detail::injected(Call::Close);
    const int r = ::close(fd);
    return err != 0 ? detail::fail_with(err) : r;
}

inline int rename(const char* from, const char* to) {
    if (const int err = detail::injected(Call::Rename)) return detail::fail_with(err);
    return retry_on_eintr([&] { return ::rename(from, to); });
}

// rename(2) that fails with EEXIST instead of replacing `to`; EINVAL where the file system
// cannot tell (the caller then decides how to go on).
inline int rename_noreplace(const char* from, const char* to) {
    if (const int err = detail::injected(Call::Rename)) return detail::fail_with(err);
    return retry_on_eintr([&] { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE); });
}

// The same calls relative to open folders (AT_FDCWD for the working folder): a name is looked up
// in the folder held, never again by a path someone else may change meanwhile.
inline int openat(int dir_fd, const char* name, int flags, mode_t mode = 0) {
    if (const int err = detail::injected(Call::Open)) return detail::fail_with(err);
    return retry_on_eintr([&] { return ::openat(dir_fd, name, flags | O_CLOEXEC, mode); });
}

inline int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    if (const int err = detail::injected(Call::Rename)) return detail::fail_with(err);
    return retry_on_eintr([&] { return ::renameat(from_dir, from, to_dir, to); });
}

inline int renameat_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
    if (const int err = detail::injected(Call::Rename)) return detail::fail_with(err);
    return retry_on_eintr([&] { return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE); });
}

// How many calls of a kind this process has made.
inline uint64_t calls_made(Call call) {
    return detail::seams[static_cast<unsigned>(call)].made.load(std::memory_order_relaxed);
}

// For tests: while it lives, the nth call of `call` from its making on (1: the next one) and every
// later one fail with `error` without reaching the system. One per kind at a time.
class FailFrom {
  public:
    FailFrom(Call call, uint64_t nth, int error) : seam_(detail::seams[static_cast<unsigned>(call)]) {
        seam_.error.store(error, std::memory_order_relaxed);
        seam_.fail_at.store(seam_.made.load(std::memory_order_relaxed) + nth, std::memory_order_release);
    }
    ~FailFrom() { seam_.fail_at.store(0, std::memory_order_release); }
    FailFrom(const FailFrom&) = delete;
    FailFrom& operator=(const FailFrom&) = delete;

  private:
    detail::Seam& seam_;
};

}  // namespace sysio
