#include "quillet/state/instance_lock.hpp"

#include "quillet/file_io.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quillet {
namespace fs = std::filesystem;

class InstanceLock {
  public:
    explicit InstanceLock(file_io::Fd fd) : fd_(std::move(fd)) {}

  private:
    file_io::Fd fd_;  // closing the descriptor releases the lock
};

std::expected<std::shared_ptr<InstanceLock>, std::string> lock_data_dir(const fs::path& data_dir) {
    // flock belongs to the open file, so a second open in this process would refuse itself:
    // the process keeps one lock per folder and hands it to everyone who asks.
    static std::mutex mutex;
    static std::map<fs::path, std::weak_ptr<InstanceLock>> held;
    std::error_code ec;
    const fs::path key = fs::weakly_canonical(data_dir, ec);
    std::lock_guard guard(mutex);
    if (auto existing = held[key].lock()) return existing;

    // The folder's own failure (a read-only or full disk) is the reason to show, not the lock
    // file's "No such file or directory" that follows from it.
    if (fs::create_directories(data_dir, ec); ec)
        return std::unexpected(fmt::format("{}: {}", data_dir.string(), ec.message()));
    const fs::path file = data_dir / "app.lock";
    // Kept, never replaced (another process may hold it), and never opened through a link.
    file_io::Fd fd = file_io::open_file(file, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (!fd) return std::unexpected(fmt::format("{}: {}", file.string(), std::system_category().message(errno)));
    if (file_io::retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) return std::unexpected(std::string(already_running_error));
        return std::unexpected(fmt::format("{}: {}", file.string(), std::system_category().message(err)));
    }
    auto lock = std::make_shared<InstanceLock>(std::move(fd));
    held[key] = lock;
    return lock;
}

}  // namespace quillet
