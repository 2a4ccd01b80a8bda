#include "quillet/state/instance_lock.hpp"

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
    explicit InstanceLock(int fd) : fd_(fd) {}
    ~InstanceLock() { ::close(fd_); }  // closing the descriptor releases the lock
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

  private:
    int fd_;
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
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", file.string(), std::system_category().message(errno)));
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::unexpected(std::string(already_running_error));
        return std::unexpected(fmt::format("{}: {}", file.string(), std::system_category().message(err)));
    }
    auto lock = std::make_shared<InstanceLock>(fd);
    held[key] = lock;
    return lock;
}

}  // namespace quillet
