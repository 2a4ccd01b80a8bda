/*
 * Keeps folders open by descriptor, so that making, listing, moving and removing entries act on
 * the folder that was opened even if its path is renamed or replaced later. HeldFolder::opened
 * records the folder's stat and a /proc/self/fd path that reaches it, falling back to the shown
 * path, and shown_text maps that hidden path back in messages. Entries are checked by identity
 * before removal. Folders are emptied recursively to a bounded depth, and entries are moved
 * between held folders without overwriting.
 */
#include "quillet/held_folder.hpp"

#include "quillet/path_text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

namespace quillet::file_io {

namespace fs = std::filesystem;

namespace {

// O_NOFOLLOW refuses a link at the last name, O_DIRECTORY refuses anything else, and O_NONBLOCK
// keeps the open from waiting.
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK;
// Deeper than this, what a folder of the program's holds is none of its making.
constexpr int deepest_emptied = 16;

// A folder name "{prefix}" and six letters or digits no one can foresee.
std::string random_name(std::string_view prefix) {
    static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked, so the loop keeps filling what is left.
        const ssize_t n = retry_on_eintr([&] { return ::getrandom(bytes + got, sizeof bytes - got, 0); });
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    std::string name(prefix);
    for (const unsigned char b : bytes) name += letters[b % letters.size()];
    return name;
}

// The identity of `name` in the folder open as fd ("" for the folder itself); none with errno set.
std::optional<FileIdentity> identity_at(int fd, const std::string& name) {
    struct statx stx {};
    // AT_EMPTY_PATH with an empty name stats fd itself; AT_SYMLINK_NOFOLLOW identifies a link
    // rather than its target.
    const int flags = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
    if (::statx(fd, name.c_str(), flags, STATX_INO | STATX_BTIME, &stx) != 0) return std::nullopt;
    FileIdentity id;
    // makedev rebuilds the same dev_t that stat gives, so these identities compare with
    // identity()'s fallback.
    id.dev = static_cast<uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
    id.ino = stx.stx_ino;
    // Birth time is set only where the file system reports it.
    if ((stx.stx_mask & STATX_BTIME) != 0)
        id.born_ns = static_cast<int64_t>(stx.stx_btime.tv_sec) * 1'000'000'000 + stx.stx_btime.tv_nsec;
    return id;
}

int empty_out_at(int fd, int depth) {
    // fdopendir takes ownership of its descriptor and closedir closes it, so a duplicate keeps fd
    // open for the removals below.
    const int listed = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (listed < 0) return errno;
    DIR* dir = ::fdopendir(listed);
    if (dir == nullptr) {
        const int err = errno;
        ::close(listed);
        return err;
    }
    // Names are collected first, so entries are never removed while the directory is still being
    // read.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    int first = 0;
    for (const auto& name : names) {
        // Without AT_REMOVEDIR, Linux reports EISDIR for a folder, which is then emptied and
        // removed.
        int err = ::unlinkat(fd, name.c_str(), 0) == 0 ? 0 : errno;
        if (err == EISDIR) {
            // A folder: what it holds first, reached through its own descriptor.
            err = ELOOP;
            // Past deepest_emptied, the folder is left in place and ELOOP is reported.
            if (depth < deepest_emptied) {
                const Fd inner(sysio::openat(fd, name.c_str(), folder_flags));
                err = inner ? empty_out_at(inner.get(), depth + 1) : errno;
            }
            if (err == 0) err = ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
        }
        // The first real error is kept while the rest is still removed; an entry already gone
        // counts as removed.
        if (err != 0 && err != ENOENT && first == 0) first = err;
    }
    return first;
}

}  // namespace

std::expected<HeldFolder, int> HeldFolder::opened(Fd fd, fs::path shown) {
    if (!fd) return std::unexpected(errno);
    HeldFolder held;
    if (::fstat(fd.get(), &held.st_) != 0) return std::unexpected(errno);
    held.fd_ = std::move(fd);
    held.shown_ = std::move(shown);
    // reach_ is the path used wherever a path to the folder is needed instead of its descriptor.
    held.reach_ = fmt::format("/proc/self/fd/{}", held.fd_.get());
    struct stat reached {};
    // If /proc is absent or the path leads to another file, the shown path is used instead, with a
    // warning once per process.
    if (::stat(held.reach_.c_str(), &reached) != 0 || !held.is(reached)) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            spdlog::warn("/proc/self/fd does not reach open folders; {} is written by its path",
                         path_text(held.shown_));
        held.reach_ = held.shown_;
    }
    return held;
}

std::expected<HeldFolder, int> HeldFolder::open(const fs::path& path, bool follow_link) {
    // follow_link clears O_NOFOLLOW for the last name only.
    return opened(Fd(sysio::open(path.c_str(), follow_link ? folder_flags & ~O_NOFOLLOW : folder_flags)), path);
}

std::expected<HeldFolder, int> HeldFolder::open_in(std::string_view name) const {
    const std::string n(name);
    return opened(Fd(sysio::openat(fd(), n.c_str(), folder_flags)), shown_ / n);
}

std::expected<HeldFolder, int> HeldFolder::make_in(std::string_view name, mode_t mode) const {
    const std::string n(name);
    // An existing entry is accepted; open_in then fails if it is a link or not a folder.
    if (::mkdirat(fd(), n.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(errno);
    return open_in(n);
}

std::expected<HeldFolder, int> HeldFolder::make_unique_in(std::string_view prefix, mode_t mode) const {
    for (int tries = 0;; ++tries) {
        const std::string name = random_name(prefix);
        if (::mkdirat(fd(), name.c_str(), mode) == 0) {
            auto made = open_in(name);
            // Someone may have put something else at the name since: not ours to use.
            if (!made) return std::unexpected(made.error() == ENOTDIR ? ELOOP : made.error());
            return made;
        }
        // Only a clash retries, for 101 names in all before EEXIST is returned.
        if (errno != EEXIST || tries >= 100) return std::unexpected(errno);
    }
}

// lstat means a link at path never counts as this folder.
bool HeldFolder::is_at(const fs::path& path) const {
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && is(now);
}

std::string HeldFolder::shown_text(std::string text) const {
    // With no /proc path in use, the text needs no change.
    if (reach_ == shown_ || reach_.empty()) return text;
    const std::string hidden = path_text(reach_), seen = path_text(shown_);
    for (auto at = text.find(hidden); at != std::string::npos;) {
        // "/proc/self/fd/7" begins "/proc/self/fd/71" too.
        const auto after = at + hidden.size();
        // In "/proc/self/fd/71/x" the '1' after "/proc/self/fd/7" skips the match, while
        // "/proc/self/fd/7/x" is rewritten.
        if (after < text.size() && text[after] >= '0' && text[after] <= '9') {
            at = text.find(hidden, after);
            continue;
        }
        text.replace(at, hidden.size(), seen);
        // The search resumes after the inserted path, so a shown path that contains the hidden one
        // cannot loop.
        at = text.find(hidden, at + seen.size());
    }
    return text;
}

std::optional<struct stat> HeldFolder::stat_of(std::string_view name) const {
    struct stat st {};
    if (::fstatat(fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

std::vector<std::string> HeldFolder::names() const {
    std::vector<std::string> names;
    const int listed = ::fcntl(fd(), F_DUPFD_CLOEXEC, 0);
    // Any failure gives an empty list, the same as an empty folder.
    if (listed < 0) return names;
    DIR* dir = ::fdopendir(listed);
    if (dir == nullptr) {
        ::close(listed);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

int HeldFolder::remove(std::string_view name) const {
    const std::string n(name);
    if (::unlinkat(fd(), n.c_str(), 0) == 0) return 0;
    if (errno != EISDIR) return errno;
    // A folder is removed only when empty; otherwise the error from unlinkat is returned.
    return ::unlinkat(fd(), n.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

std::optional<FileIdentity> HeldFolder::identity_of(std::string_view name) const {
    return identity_at(fd(), std::string(name));
}

FileIdentity HeldFolder::identity() const {
    // If statx fails, the stat taken at open is used, without a birth time.
    return identity_at(fd(), "").value_or(FileIdentity{static_cast<uint64_t>(st_.st_dev), st_.st_ino, std::nullopt});
}

int HeldFolder::remove_if_same(std::string_view name, const FileIdentity& made) const {
    const auto now = identity_of(name);
    if (!now) return errno == ENOENT ? 0 : errno;
    // A different file now at the name is left alone and reported as ESTALE; a name already gone
    // counts as removed.
    if (!now->same_as(made)) return ESTALE;
    const int err = remove(name);
    return err == ENOENT ? 0 : err;
}

int HeldFolder::empty_out() const {
    return empty_out_at(fd(), 0);
}

void HeldFolder::sync() const {
    // fsync on the folder makes its entry changes durable; its result is ignored.
    if (fd_) (void)sysio::fsync(fd());
}

bool is_link_refusal(const fs::path& path, int err) {
    struct stat st {};
    // A refused open counts as a link refusal only if lstat shows a link at the path now.
    return (err == ELOOP || err == ENOTDIR) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

int place_new(const HeldFolder& from, std::string_view from_name, const HeldFolder& to, std::string_view to_name) {
    const std::string a(from_name), b(to_name);
    // Fails with EEXIST rather than replace an existing to_name.
    if (sysio::renameat_noreplace(from.fd(), a.c_str(), to.fd(), b.c_str()) == 0) return 0;
    // EINVAL or ENOSYS mean the file system or kernel lacks the no-replace flag, so other ways are
    // tried.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // linkat also refuses an existing target; the old name is then dropped, and the result of that
    // unlink is ignored.
    if (::linkat(from.fd(), a.c_str(), to.fd(), b.c_str(), 0) == 0) {
        ::unlinkat(from.fd(), a.c_str(), 0);
        return 0;
    }
    // These codes mean hard links are unavailable; the existence check below is the last guard
    // before renaming over.
    if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS && errno != EMLINK) return errno;
    if (to.stat_of(b)) return EEXIST;
    return rename_over(from, a, to, b);
}

int rename_over(const HeldFolder& from, std::string_view from_name, const HeldFolder& to, std::string_view to_name) {
    const std::string a(from_name), b(to_name);
    // Replaces any entry already at to_name.
    return sysio::renameat(from.fd(), a.c_str(), to.fd(), b.c_str()) == 0 ? 0 : errno;
}

}  // namespace quillet::file_io
