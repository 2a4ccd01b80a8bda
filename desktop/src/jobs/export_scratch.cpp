#include "export_parts.hpp"

#include "quillet/path_text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace quillet::jobs::export_parts {

namespace fs = std::filesystem;

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the file at `path` (not followed) is the one open as fd.
bool is_open_as(const fs::path& path, int fd) {
    struct stat at {
    }, held{};
    return ::lstat(path.c_str(), &at) == 0 && ::fstat(fd, &held) == 0 && same_file(at, held);
}

// The names in the open folder (not "." and ".."); none when it cannot be listed.
std::vector<std::string> names_in(int folder_fd) {
    std::vector<std::string> names;
    const int listed = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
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

// A folder of this user open as fd (checked after the open, whatever stood at the name before).
bool is_own_folder(int fd, struct stat& st) {
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

std::expected<ScratchFolder, std::string> ScratchFolder::make(const fs::path& folder, std::string_view prefix,
                                                              const fs::path& shown) {
    std::string name = (folder / prefix).native() + "XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) return std::unexpected(file_io::io_error(shown, errno));
    ScratchFolder made;
    made.made_ = name;
    // Someone who can write the export folder may have put something else at the name since.
    made.fd_ = file_io::open_file(made.made_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    struct stat st {};
    if (!made.fd_ || !is_own_folder(made.fd_.get(), st)) {
        made.fd_.close();
        return std::unexpected(fmt::format("{}: the folder made for the export at {} was replaced", path_text(shown),
                                           path_text(made.made_)));
    }
    // Reached through the held descriptor, the folder stays ours whatever is renamed or linked
    // in the export folder later. Without /proc its path serves, private still.
    made.reach_ = fmt::format("/proc/self/fd/{}", made.fd_.get());
    struct stat reached {};
    if (::stat(made.reach_.c_str(), &reached) != 0 || !same_file(reached, st)) {
        spdlog::warn("export: /proc/self/fd does not reach open folders; {} is written by its path",
                     path_text(made.made_));
        made.reach_ = made.made_;
    }
    return made;
}

void ScratchFolder::remove_left(const fs::path& made) {
    ScratchFolder left;
    left.made_ = made;
    left.fd_ = file_io::open_file(made, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (left.fd_ && !is_own_folder(left.fd_.get(), st)) left.fd_.close();
}

ScratchFolder::~ScratchFolder() {
    if (!fd_) return;
    // Only this process can have put anything in it.
    for (const auto& name : names_in(fd_.get()))
        if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno == EISDIR)
            ::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR);
    // Where it is now, should someone have moved it: removed only while it is still this folder.
    fs::path now = made_;
    std::error_code ec;
    if (const auto linked = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd_.get()), ec); !ec) now = linked;
    if (is_open_as(now, fd_.get())) ::rmdir(now.c_str());
}

fs::path ScratchFolder::at(std::string_view name) const {
    return reach_ / name;
}

}  // namespace quillet::jobs::export_parts
