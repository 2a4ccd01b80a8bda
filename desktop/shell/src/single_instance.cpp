/*
 * Uses a Unix stream socket named instance.sock in the data folder so that a later launch can ask
 * the running process to show itself. The running process creates a PresentListener through start,
 * and GLib calls on_readable on the main loop whenever connections wait. Each accepted client gets
 * a one-byte acknowledgement and triggers the present callback. A later process calls
 * ask_to_present, which reports whether that byte came back.
 */
#include "single_instance.hpp"

#include <glib-unix.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillet::shell {
namespace fs = std::filesystem;

namespace {

// The byte each accepted client receives; ask_to_present accepts only this value as proof that a
// listener answered.
constexpr char ack = 'k';

std::optional<sockaddr_un> address_of(const fs::path& socket_path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = socket_path.native();
    // sun_path must also hold the terminating NUL, so a path as long as the array is refused, and
    // both start and ask_to_present then fail.
    if (p.size() >= sizeof addr.sun_path) return std::nullopt;  // too long for a socket address
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

fs::path socket_path(const fs::path& data_dir) {
    return data_dir / "instance.sock";
}

}  // namespace

PresentListener::PresentListener(int fd, fs::path path, std::function<void()> on_present)
    : fd_(fd), path_(std::move(path)), on_present_(std::move(on_present)) {
    // The source id is kept so the destructor can remove the watch before closing the descriptor.
    source_ = g_unix_fd_add(fd_, G_IO_IN, &PresentListener::on_readable, this);
}

PresentListener::~PresentListener() {
    if (source_ != 0) g_source_remove(source_);
    ::close(fd_);
    std::error_code ec;
    fs::remove(path_, ec);
}

std::unique_ptr<PresentListener> PresentListener::start(const fs::path& data_dir, std::function<void()> on_present) {
    const fs::path path = socket_path(data_dir);
    const auto addr = address_of(path);
    if (!addr) return nullptr;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    // The caller holds the folder's lock, so a socket file left there belongs to a process that ended.
    std::error_code ec;
    fs::remove(path, ec);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 4) != 0) {
        spdlog::warn("instance socket {}: {}", path.string(), std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<PresentListener>(new PresentListener(fd, path, std::move(on_present)));
}

gboolean PresentListener::on_readable(gint, GIOCondition, gpointer data) {
    auto& self = *static_cast<PresentListener*>(data);
    // The socket is non-blocking, so one wakeup accepts every waiting connection until accept4
    // fails.
    for (;;) {
        const int client = ::accept4(self.fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;  // EAGAIN: all taken; any other failure: wait for the next one
        (void)!::send(client, &ack, 1, MSG_NOSIGNAL);
        ::close(client);
        self.on_present_();
    }
    return G_SOURCE_CONTINUE;
}

bool ask_to_present(const fs::path& data_dir) {
    const auto addr = address_of(socket_path(data_dir));
    if (!addr) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const timeval limit{3, 0};  // a first process that hangs must not hang this one too
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char answer = 0;
    // recv runs only after a successful connect, and the 3-second receive limit caps its wait.
    const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 &&
                       ::recv(fd, &answer, 1, 0) == 1 && answer == ack;
    ::close(fd);
    return taken;
}

}  // namespace quillet::shell
