/*
 * Writes a whole string to a file with POSIX calls, and removes a list of files when a
 * RemoveOnExit object is destroyed.
 */
#include "quillet/text_file.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace quillet {

// Truncates and writes the target in place, so a failure partway leaves a partial file; the 0666
// mode is reduced by the umask. Short writes loop until done, EINTR retries, and a close error is
// reported too.
std::expected<void, std::string> write_text_file(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(std::system_category().message(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(std::system_category().message(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(std::system_category().message(errno));
    return {};
}

// Removal errors, including a file that is already gone, are ignored.
RemoveOnExit::~RemoveOnExit() {
    for (const auto& p : paths_) {
        std::error_code ec;
        std::filesystem::remove(p, ec);
    }
}

}  // namespace quillet
