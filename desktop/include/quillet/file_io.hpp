// Files as the application core reads and writes them: one owned descriptor, every file system
// call of the core made here (through sysio, which repeats a call a signal interrupted and lets
// tests make calls fail), whole-file writes that a reader never sees half done (bytes go to a
// temporary name in the same folder, then are renamed over the target), text files, and the
// little-endian 32-bit float files of the analysis. Low-level calls return an errno value (0 for
// success); the others return display texts.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sysio/sysio.hpp>

namespace quillet {

namespace file_io {

// Calls `call` again for as long as it fails with EINTR: for the few calls that are not file
// calls (a lock, random bytes).
using sysio::retry_on_eintr;

// A file descriptor closed when it goes out of scope.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now: the errno of a failed close, else 0.
    int close();

  private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC added; an invalid Fd with errno set when it fails.
Fd open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Opens a regular file for reading without ever waiting on what stands at the name: anything
// else (a FIFO, a device, a folder; a link too unless follow_links) is refused, EISDIR for a
// folder, ELOOP for a refused link, else EINVAL (is_not_regular tells these apart from a missing
// or unreadable file). Reads then block as usual. An invalid Fd with errno set when it fails.
Fd open_regular(const std::filesystem::path& path, bool follow_links = true);
// Whether an errno of open_regular says the name holds something other than a regular file.
bool is_not_regular(int err);
// Opens path to write it from its start, as a new file (mode 0666 before the umask): whatever stood
// at the name (an earlier file, a FIFO, a device, a link) is unlinked first and the file created
// exclusively, so that the open never waits and never writes through a link or into another name
// of an existing file. An invalid Fd with errno set when it fails (EISDIR for a folder, EEXIST
// when something was put at the name in between).
Fd open_to_write(const std::filesystem::path& path);

// Reads exactly n bytes at offset: the errno of a failed read, EIO when the file ends first, else 0.
int read_at(int fd, uint64_t offset, void* out, size_t n);
// Reads up to n bytes at the file's position: the count (0 at its end), or -1 with errno set.
ssize_t read_some(int fd, void* out, size_t n);
// Reads from the file's position to its end, appending to out: the errno of a failed read, else 0.
int read_to_end(int fd, std::vector<unsigned char>& out);
// Writes all n bytes: the errno of a failed write, else 0.
int write_all(int fd, const void* data, size_t n);
// Flushes the file's bytes to its device: the errno of a failure, else 0.
int sync_file(const std::filesystem::path& path);
// Flushes a folder's entries (a rename in it) to the device; failures are ignored, as some file
// systems cannot sync a folder.
void sync_folder(const std::filesystem::path& folder);
// Renames from to to unless to exists: EEXIST then, EINVAL where the file system cannot tell
// (the caller decides), the errno of another failure, else 0.
int rename_new(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames from over to: the errno of a failure, else 0.
int rename_over(const std::filesystem::path& from, const std::filesystem::path& to);
// Moves what stands at path (by its name alone: a link's target stays) to "{path}.moved-{unique}",
// never over anything there; the new name, or the errno of the failure.
std::expected<std::filesystem::path, int> move_aside(const std::filesystem::path& path, std::string_view unique);

// "{path}: {system message}"; for a full disk or quota (ENOSPC, EDQUOT) disk_full_text of the
// path's folder.
std::string io_error(const std::filesystem::path& path, int err);
// Whether err says the disk or the user's quota is full.
bool is_disk_full(int err);
// "No space left on device: {folder}", the reason every write that filled a disk gives.
std::string disk_full_text(const std::filesystem::path& folder);

// The whole file as text; none when it cannot be opened or read, or is not a regular file.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Copies the bytes of `from` (a regular file, as open_regular) into `to`, which must not exist,
// not even as a link (mode 0666 before the umask): the errno of the first failure, else 0. Before
// each megabyte it asks `stopped` (when given) and ends with ECANCELED once that is true. A failed
// or stopped copy leaves what it wrote; the caller removes it.
int copy_new_file(const std::filesystem::path& from, const std::filesystem::path& to,
                  const std::function<bool()>& stopped = {});

// "{pid}-{n}", n counting the calls of this process: two writers never share a temporary name.
std::string unique_suffix();

// Writes bytes to temp (opened by open_to_write), flushes them to the device when sync_data is
// set, and renames temp to path. On an error ("{path}: {system message}") the temporary file is
// removed and path is left as it was.
std::expected<void, std::string> write_replacing(const std::filesystem::path& path, const std::filesystem::path& temp,
                                                 const std::vector<unsigned char>& bytes, bool sync_data);

// The little-endian bytes of each value appended to out.
void append_u32(std::vector<unsigned char>& out, uint32_t value);
void append_u64(std::vector<unsigned char>& out, uint64_t value);
void append_f32(std::vector<unsigned char>& out, std::span<const float> values);

// `count` little-endian floats at offset of an open file, read straight into out (resized to
// count): the errno of a failed read, EIO when the file ends first, else 0.
int read_f32_at(int fd, uint64_t offset, size_t count, std::vector<float>& out);

}  // namespace file_io

// Writes every byte of text to a new file beside path ("{path}.tmp{unique}", mode 0666 before
// the umask, as open_to_write), then renames it over path: what stood there (a link's name alone)
// is replaced only by the whole text, never deleted first. Errors are the operating system's
// display text ("Permission denied"; a full disk names its folder, as io_error does); a failed
// write removes its new file and leaves path as it was.
std::expected<void, std::string> write_text_file(const std::filesystem::path& path, std::string_view text);

// Removes the listed files when it goes out of scope, unless keep() was called; removal
// failures are ignored.
class RemoveOnExit {
  public:
    RemoveOnExit() = default;
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    ~RemoveOnExit();

    void add(std::filesystem::path p) { paths_.push_back(std::move(p)); }
    void keep() { paths_.clear(); }

  private:
    std::vector<std::filesystem::path> paths_;
};

}  // namespace quillet
