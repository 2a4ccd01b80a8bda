// Folders that others may write around (an export folder, a temporary folder beside the media),
// opened once and worked on through their descriptors from then on: whatever is renamed, moved or
// linked at their paths later, every file is listed, created, renamed and removed in the folder
// that was opened, never by a path looked up again. A folder is opened without following a link
// at its last part. Code that takes paths (the media layer, the programs it starts) gets the
// folder as "/proc/self/fd/{n}" (reach()), which leads through the descriptor too and which the
// tool runner hands to a program with that descriptor; texts and stored records name it by the
// path it was opened by (shown()). Calls return an errno value (0 for success) unless said.
#pragma once

#include "quillet/file_io.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::file_io {

// What tells a file from every other, even from one given its inode number after it went: its
// device, its inode and its birth time, where the file system keeps one.
struct FileIdentity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    std::optional<int64_t> born_ns;  // nanoseconds since the epoch

    // The same device and inode, born at the same time when both know when.
    bool same_as(const FileIdentity& other) const {
        return dev == other.dev && ino == other.ino && (!born_ns || !other.born_ns || *born_ns == *other.born_ns);
    }
};

class HeldFolder {
  public:
    HeldFolder() = default;
    HeldFolder(HeldFolder&&) noexcept = default;
    HeldFolder& operator=(HeldFolder&&) noexcept = default;

    // The folder at path, its last part not followed (what lies above is the system's lookup):
    // ELOOP for a link there (is_link_refusal tells), ENOTDIR for anything else but a folder. A
    // folder the user chose, links and all, is opened with follow_link.
    static std::expected<HeldFolder, int> open(const std::filesystem::path& path, bool follow_link = false);
    // The folder `name` (one part) of this one, likewise.
    std::expected<HeldFolder, int> open_in(std::string_view name) const;
    // As open_in, the folder made first (mode before the umask) unless something stands there.
    std::expected<HeldFolder, int> make_in(std::string_view name, mode_t mode) const;
    // A new folder "{prefix}{6 random letters or digits}" of this one (mode before the umask),
    // never one that stood there before; the name is what shown() ends with.
    std::expected<HeldFolder, int> make_unique_in(std::string_view prefix, mode_t mode) const;

    explicit operator bool() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    const struct stat& status() const { return st_; }
    // Whether a stat is of this folder.
    bool is(const struct stat& st) const { return st.st_dev == st_.st_dev && st.st_ino == st_.st_ino; }
    // Whether path, its last part not followed, leads to this folder now.
    bool is_at(const std::filesystem::path& path) const;

    // The path it was opened by, for texts and records.
    const std::filesystem::path& shown() const { return shown_; }
    std::filesystem::path shown_at(std::string_view name) const { return shown_ / name; }
    // The path through its descriptor, for code and programs that take paths; its opening path
    // where /proc cannot reach open folders (logged once).
    const std::filesystem::path& reach() const { return reach_; }
    std::filesystem::path at(std::string_view name) const { return reach_ / name; }
    // A text (a tool's or the system's words) with the reach path put back as the shown path.
    std::string shown_text(std::string text) const;

    // The entry's status, a link not followed; none with errno set when it cannot be had.
    std::optional<struct stat> stat_of(std::string_view name) const;
    // The entry's identity, a link not followed; none with errno set when it cannot be had.
    std::optional<FileIdentity> identity_of(std::string_view name) const;
    // The folder's own.
    FileIdentity identity() const;
    // The names in it (not "." and ".."); none when it cannot be listed.
    std::vector<std::string> names() const;
    // Removes the name (a link's name alone, a folder only when empty): 0 or the errno.
    int remove(std::string_view name) const;
    // Removes the name only while it is the file `made`: 0 when removed or already gone, ESTALE
    // when something else stands there now, else the errno.
    int remove_if_same(std::string_view name, const FileIdentity& made) const;
    // Removes everything in it, folders with what they hold, through descriptors alone and
    // following no link (at most 16 folders deep): 0 or the first errno.
    int empty_out() const;
    // Flushes its entries to the device; failures are ignored, as some file systems cannot.
    void sync() const;

  private:
    static std::expected<HeldFolder, int> opened(Fd fd, std::filesystem::path shown);
    Fd fd_;
    struct stat st_ {};
    std::filesystem::path shown_;
    std::filesystem::path reach_;
};

// Whether the errno of an open says a link stood at the last part (the system says ELOOP, or
// ENOTDIR where a folder was asked for): lstat tells.
bool is_link_refusal(const std::filesystem::path& path, int err);

// Gives `from_name` of `from` the name `to_name` in `to` unless something stands there (EEXIST
// then): a no-replace rename, else a hard link then the removal of the old name; only a file system
// that has neither renames over a name it found free just now. 0 or the errno.
int place_new(const HeldFolder& from, std::string_view from_name, const HeldFolder& to, std::string_view to_name);
// Renames over whatever stands at `to_name` (a link's name alone is replaced): 0 or the errno.
int rename_over(const HeldFolder& from, std::string_view from_name, const HeldFolder& to, std::string_view to_name);

}  // namespace quillet::file_io
