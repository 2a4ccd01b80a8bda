#include "media_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <media/extensions.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <utility>

namespace quillet::shell {

namespace {

// Bytes read from the file per chunk written to the socket.
constexpr size_t chunk_bytes = 256 * 1024;

std::optional<uint64_t> parse_u64(std::string_view s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Compares without stopping at the first difference, so the token cannot be guessed by timing.
bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string random_token() {
    std::random_device rd;  // getrandom() on Linux
    std::string out;
    for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", static_cast<uint32_t>(rd()));
    return out;
}

}  // namespace

ByteRange resolve_range(std::string_view header, uint64_t file_size) {
    ByteRange whole;
    header = trim(header);
    if (!header.starts_with("bytes=")) return whole;
    std::string_view spec = trim(header.substr(6));
    if (spec.find(',') != std::string_view::npos) return whole;
    const size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
    ByteRange unsat{ByteRange::Kind::Unsatisfiable};
    if (a.empty()) {  // suffix: the last n bytes
        const auto n = parse_u64(b);
        if (!n) return whole;
        if (*n == 0 || file_size == 0) return unsat;
        return {ByteRange::Kind::Partial, file_size - std::min(*n, file_size), file_size - 1};
    }
    const auto first = parse_u64(a);
    if (!first) return whole;
    uint64_t last = file_size == 0 ? 0 : file_size - 1;
    if (!b.empty()) {
        const auto l = parse_u64(b);
        if (!l || *l < *first) return whole;
        last = std::min(*l, last);
    }
    if (*first >= file_size) return unsat;
    return {ByteRange::Kind::Partial, *first, last};
}

std::optional<std::string> media_path_of(std::string_view request_path, std::string_view token) {
    if (request_path.size() < token.size() + 2 || request_path[0] != '/') return std::nullopt;
    if (!same_text(request_path.substr(1, token.size()), token)) return std::nullopt;
    std::string_view rest = request_path.substr(1 + token.size());
    if (rest.empty() || rest[0] != '/') return std::nullopt;
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        if (i + 2 >= rest.size()) return std::nullopt;
        const int hi = hex_value(rest[i + 1]), lo = hex_value(rest[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        const char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') return std::nullopt;
        path += c;
        i += 2;
    }
    // Only a plain absolute path: no empty, "." or ".." segment.
    for (size_t start = 1; start <= path.size();) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view seg(path.data() + start, end - start);
        if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
        start = end + 1;
    }
    return path;
}

std::string encode_media_path(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string media_mime_for_path(std::string_view path) {
    const media::MediaExtension* row = media::media_extension(std::filesystem::path(path));
    return row && !row->mime.empty() ? std::string(row->mime) : "application/octet-stream";
}

// ---- The server ----

struct MediaServer::Impl {
    // A connection handed to libsoup, by accept order (the oldest first).
    struct Connection {
        GSocket* socket = nullptr;        // a reference of our own, to cut the connection off
        uint16_t client_port = 0;         // how its requests name it
        bool showed_token = false;        // it sent a request carrying the token
        GSource* header_timer = nullptr;  // running while a request's header is awaited
    };

    MediaLookup allowed;
    ServerLimits limits;
    int listen_fd = -1;
    // Touched only on the server's thread.
    std::map<uint64_t, Connection> connections;
    uint64_t next_serial = 0;
    std::string token = random_token();
    uint16_t port = 0;
    std::string host;  // "127.0.0.1:<port>", the only Host header accepted
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    SoupServer* server = nullptr;
    std::thread thread;
    // Written once to stop the server. Its thread alone touches its context: GLib's locks are
    // futexes the thread sanitizer does not see, a write and a read on a descriptor it does.
    int quit_fd = -1;

    ~Impl() {
        for (auto& [serial, c] : connections) forget(c);
        if (listen_fd >= 0) ::close(listen_fd);
        if (quit_fd >= 0) ::close(quit_fd);
        if (loop) g_main_loop_unref(loop);
        if (context) g_main_context_unref(context);
    }

    static void forget(Connection& c) {
        if (c.header_timer) {
            g_source_destroy(c.header_timer);
            g_source_unref(c.header_timer);
            c.header_timer = nullptr;
        }
        if (c.socket) g_object_unref(std::exchange(c.socket, nullptr));
    }
};

namespace {

// One response body being streamed from an open file.
struct Stream {
    int fd = -1;
    uint64_t offset = 0;
    uint64_t remaining = 0;
    ~Stream() {
        if (fd >= 0) ::close(fd);
    }
};

void refuse(SoupServerMessage* msg, guint status) {
    soup_server_message_set_status(msg, status, nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
}

// Appends the next chunk, or ends the body. A read error or a file that shrank ends the body
// early: the client sees a short response rather than invented bytes.
void send_next(SoupServerMessage* msg, Stream* s) {
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    if (s->remaining == 0) {
        soup_message_body_complete(body);
        return;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(s->remaining, chunk_bytes));
    auto* buf = static_cast<char*>(g_malloc(want));
    size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(s->fd, buf + got, want - got, static_cast<off_t>(s->offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == 0) {
        g_free(buf);
        spdlog::warn("media server: read stopped at byte {}", s->offset);
        s->remaining = 0;
        soup_message_body_complete(body);
        return;
    }
    s->offset += got;
    s->remaining -= got;
    soup_message_body_append_take(body, reinterpret_cast<guchar*>(buf), got);
}

void on_wrote_chunk(SoupServerMessage* msg, gpointer data) {
    send_next(msg, static_cast<Stream*>(data));
}

void serve(MediaServer::Impl& self, SoupServerMessage* msg, const char* uri_path) {
    const std::string_view method = soup_server_message_get_method(msg);
    const bool head = method == "HEAD";
    if (!head && method != "GET") {
        refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
        return;
    }
    SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
    const char* host = soup_message_headers_get_one(req, "Host");
    // A page elsewhere that re-binds a name to 127.0.0.1 still sends its own name as Host.
    if (!host || self.host != host) {
        refuse(msg, SOUP_STATUS_FORBIDDEN);
        return;
    }
    const auto path = media_path_of(uri_path ? uri_path : "", self.token);
    bool ok = false;
    if (path) {
        try {
            ok = self.allowed && self.allowed(*path);
        } catch (...) {
            ok = false;
        }
    }
    if (!ok) {
        refuse(msg, SOUP_STATUS_FORBIDDEN);
        return;
    }
    // O_NONBLOCK: a FIFO put where a clip was must not hold the server's only thread.
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        refuse(msg, SOUP_STATUS_NOT_FOUND);
        return;
    }
    auto stream = std::make_unique<Stream>();
    stream->fd = fd;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    SoupMessageHeaders* resp = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(resp, "Accept-Ranges", "bytes");
    soup_message_headers_replace(resp, "Cache-Control", "no-store");
    soup_message_headers_replace(resp, "X-Content-Type-Options", "nosniff");
    const char* range_header = soup_message_headers_get_one(req, "Range");
    const ByteRange r = resolve_range(range_header ? range_header : "", size);
    if (r.kind == ByteRange::Kind::Unsatisfiable) {
        soup_message_headers_replace(resp, "Content-Range", fmt::format("bytes */{}", size).c_str());
        soup_server_message_set_status(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
        return;
    }
    // Keep libsoup from applying a Range of its own to a whole-file answer.
    soup_message_headers_remove(req, "Range");
    soup_message_headers_set_content_type(resp, media_mime_for_path(*path).c_str(), nullptr);
    if (r.kind == ByteRange::Kind::Partial) {
        stream->offset = r.first;
        stream->remaining = r.last - r.first + 1;
        soup_message_headers_replace(resp, "Content-Range",
                                     fmt::format("bytes {}-{}/{}", r.first, r.last, size).c_str());
        soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
    } else {
        stream->remaining = size;
        soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    }
    soup_message_headers_set_content_length(resp, static_cast<goffset>(stream->remaining));
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    soup_message_body_set_accumulate(body, FALSE);
    if (head || stream->remaining == 0) {
        soup_message_body_complete(body);
        return;
    }
    Stream* s = stream.release();
    // The stream lives as long as the message, whether it completes or the client goes away.
    g_object_set_data_full(G_OBJECT(msg), "quillet-stream", s, [](gpointer p) { delete static_cast<Stream*>(p); });
    g_signal_connect(msg, "wrote-chunk", G_CALLBACK(on_wrote_chunk), s);
    send_next(msg, s);
}

void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
    try {
        auto& self = *static_cast<MediaServer::Impl*>(data);
        serve(self, msg, g_uri_get_path(soup_server_message_get_uri(msg)));
    } catch (const std::exception& e) {
        spdlog::error("media server: {}", e.what());
        soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
    } catch (...) {
        soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
    }
}

// ---- Accepting connections ourselves, so that a cap, an idle limit and a retry apply ----

gboolean on_accept(gint fd, GIOCondition, gpointer data);

void watch_listener(MediaServer::Impl& self) {
    GSource* source = g_unix_fd_source_new(self.listen_fd, G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(on_accept), &self, nullptr);
    g_source_attach(source, self.context);
    g_source_unref(source);
}

gboolean on_quit(gint fd, GIOCondition, gpointer data) {
    uint64_t count = 0;
    [[maybe_unused]] const auto got = ::read(fd, &count, sizeof count);  // orders the quit after the write
    g_main_loop_quit(static_cast<MediaServer::Impl*>(data)->loop);
    return G_SOURCE_REMOVE;
}

void watch_quit(MediaServer::Impl& self) {
    GSource* source = g_unix_fd_source_new(self.quit_fd, G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(on_quit), &self, nullptr);
    g_source_attach(source, self.context);
    g_source_unref(source);
}

using Connection = MediaServer::Impl::Connection;

// Cuts the connection off: libsoup sees the end of its stream and lets it go. Its slot is free
// at once.
void drop(MediaServer::Impl& self, std::map<uint64_t, Connection>::iterator it) {
    g_socket_shutdown(it->second.socket, TRUE, TRUE, nullptr);
    MediaServer::Impl::forget(it->second);
    self.connections.erase(it);
}

// What a weak reference on a handed-over connection carries to its end.
struct Handed {
    MediaServer::Impl* self;
    uint64_t serial;
};

void connection_gone(gpointer data, GObject*) {
    const std::unique_ptr<Handed> handed(static_cast<Handed*>(data));
    auto& connections = handed->self->connections;
    if (auto it = connections.find(handed->serial); it != connections.end()) {
        MediaServer::Impl::forget(it->second);
        connections.erase(it);
    }
}

// The connection a request came on, by the client's port (unique among open loopback connections).
std::map<uint64_t, Connection>::iterator connection_of(MediaServer::Impl& self, SoupServerMessage* msg) {
    GSocketAddress* remote = soup_server_message_get_remote_address(msg);
    const uint16_t port =
        G_IS_INET_SOCKET_ADDRESS(remote) ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(remote)) : uint16_t{0};
    for (auto it = self.connections.begin(); it != self.connections.end(); ++it)
        if (port != 0 && it->second.client_port == port) return it;
    return self.connections.end();
}

struct HeaderWait {
    MediaServer::Impl* self;
    uint64_t serial;
};

// A request has begun: its whole header must come within the header time, however it trickles.
void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer data) {
    auto& self = *static_cast<MediaServer::Impl*>(data);
    const auto it = connection_of(self, msg);
    if (it == self.connections.end() || it->second.header_timer) return;
    GSource* timer = g_timeout_source_new_seconds(self.limits.header_timeout_s);
    g_source_set_callback(
        timer,
        +[](gpointer d) -> gboolean {
            const auto* wait = static_cast<HeaderWait*>(d);
            auto& connections = wait->self->connections;
            if (auto found = connections.find(wait->serial); found != connections.end()) {
                spdlog::warn("media server: request header not complete in {} s; connection closed",
                             wait->self->limits.header_timeout_s);
                g_source_unref(std::exchange(found->second.header_timer, nullptr));
                drop(*wait->self, found);
            }
            return G_SOURCE_REMOVE;
        },
        new HeaderWait{&self, it->first}, [](gpointer d) { delete static_cast<HeaderWait*>(d); });
    g_source_attach(timer, self.context);
    it->second.header_timer = timer;
}

// The header is in: the wait ends, and a request carrying the token makes its connection one of
// the page's.
void on_request_read(SoupServer*, SoupServerMessage* msg, gpointer data) {
    auto& self = *static_cast<MediaServer::Impl*>(data);
    const auto it = connection_of(self, msg);
    if (it == self.connections.end()) return;
    if (GSource* timer = std::exchange(it->second.header_timer, nullptr)) {
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    const std::string_view path = g_uri_get_path(soup_server_message_get_uri(msg));
    if (path.size() > self.token.size() + 1 && path[0] == '/' && path[self.token.size() + 1] == '/' &&
        same_text(path.substr(1, self.token.size()), self.token))
        it->second.showed_token = true;
}

// Makes room for one more connection: the oldest pending one gives way when there are too many
// pending or too many in all. False when every slot is held by a connection that showed the token.
bool make_room(MediaServer::Impl& self) {
    size_t pending = 0;
    auto oldest_pending = self.connections.end();
    for (auto it = self.connections.begin(); it != self.connections.end(); ++it) {
        if (it->second.showed_token) continue;
        ++pending;
        if (oldest_pending == self.connections.end()) oldest_pending = it;
    }
    if (pending < self.limits.pending_connections && self.connections.size() < self.limits.max_connections) return true;
    if (oldest_pending == self.connections.end()) return false;
    drop(self, oldest_pending);
    return true;
}

// Hands one accepted socket to libsoup with the idle limit; one that cannot be wrapped is closed.
void hand_over(MediaServer::Impl& self, int client) {
    GError* err = nullptr;
    GSocket* socket = g_socket_new_from_fd(client, &err);
    if (!socket) {
        ::close(client);
        if (err) g_error_free(err);
        return;
    }
    // Every read and write of the connection fails after this long without progress, and libsoup
    // then closes it.
    g_socket_set_timeout(socket, self.limits.idle_timeout_s);
    GSocketConnection* conn = g_socket_connection_factory_create_connection(socket);
    GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
    GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
    const uint64_t serial = self.next_serial++;
    Connection entry;
    entry.socket = G_SOCKET(g_object_ref(socket));
    if (remote && G_IS_INET_SOCKET_ADDRESS(remote))
        entry.client_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(remote));
    self.connections.emplace(serial, entry);
    if (soup_server_accept_iostream(self.server, G_IO_STREAM(conn), local, remote, &err)) {
        g_object_weak_ref(G_OBJECT(conn), connection_gone, new Handed{&self, serial});
    } else {
        if (err) {
            spdlog::warn("media server: {}", err->message);
            g_error_free(err);
        }
        if (auto it = self.connections.find(serial); it != self.connections.end()) drop(self, it);
    }
    if (local) g_object_unref(local);
    if (remote) g_object_unref(remote);
    g_object_unref(conn);
    g_object_unref(socket);
}

gboolean on_accept(gint fd, GIOCondition, gpointer data) {
    auto& self = *static_cast<MediaServer::Impl*>(data);
    for (;;) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client >= 0) {
            if (!make_room(self)) {
                ::close(client);
                continue;
            }
            hand_over(self, client);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return G_SOURCE_CONTINUE;
        // Descriptors or memory used up: the pending connection stays queued and the socket stays
        // readable, so stop watching and try again once some may be free.
        spdlog::warn("media server: accept failed: {}; retrying", std::strerror(errno));
        GSource* retry = g_timeout_source_new(self.limits.retry_ms);
        g_source_set_callback(
            retry,
            +[](gpointer d) -> gboolean {
                watch_listener(*static_cast<MediaServer::Impl*>(d));
                return G_SOURCE_REMOVE;
            },
            &self, nullptr);
        g_source_attach(retry, self.context);
        g_source_unref(retry);
        return G_SOURCE_REMOVE;
    }
}

// A loopback listening socket on a free port; the port, or the system's reason.
std::expected<uint16_t, std::string> listen_loopback(int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    return ntohs(addr.sin_port);
}

}  // namespace

std::expected<std::unique_ptr<MediaServer>, std::string> MediaServer::start(MediaLookup allowed, ServerLimits limits) {
    auto impl = std::make_unique<Impl>();
    impl->allowed = std::move(allowed);
    impl->limits = limits;
    impl->context = g_main_context_new();
    impl->loop = g_main_loop_new(impl->context, FALSE);
    impl->quit_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->quit_fd < 0) return std::unexpected(fmt::format("media server: {}", std::strerror(errno)));
    std::promise<std::string> started;  // empty text: listening
    auto started_future = started.get_future();
    Impl* self = impl.get();
    impl->thread = std::thread([self, &started] {
        try {
            g_main_context_push_thread_default(self->context);
            self->server = soup_server_new("server-header", "", nullptr);
            soup_server_add_handler(self->server, nullptr, on_request, self, nullptr);
            g_signal_connect(self->server, "request-started", G_CALLBACK(on_request_started), self);
            g_signal_connect(self->server, "request-read", G_CALLBACK(on_request_read), self);
            const auto port = listen_loopback(self->listen_fd);
            if (!port) {
                started.set_value(port.error());
            } else {
                self->port = *port;
                self->host = fmt::format("127.0.0.1:{}", self->port);
                watch_listener(*self);
                watch_quit(*self);
                started.set_value("");
                g_main_loop_run(self->loop);
            }
            soup_server_disconnect(self->server);
            g_object_unref(self->server);
            self->server = nullptr;
            // Let the sockets' sources finish closing on this context.
            while (g_main_context_iteration(self->context, FALSE)) {
            }
            g_main_context_pop_thread_default(self->context);
        } catch (...) {
            spdlog::error("media server thread failed");
        }
    });
    const std::string error = started_future.get();
    if (!error.empty()) {
        impl->thread.join();
        return std::unexpected(fmt::format("media server: {}", error));
    }
    return std::unique_ptr<MediaServer>(new MediaServer(std::move(impl)));
}

MediaServer::MediaServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaServer::~MediaServer() {
    if (!impl_) return;
    const uint64_t one = 1;
    while (::write(impl_->quit_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t MediaServer::port() const {
    return impl_->port;
}
const std::string& MediaServer::token() const {
    return impl_->token;
}
std::string MediaServer::origin() const {
    return fmt::format("http://127.0.0.1:{}", impl_->port);
}
std::string MediaServer::base_url() const {
    return origin() + "/" + impl_->token;
}
std::string MediaServer::url_for(std::string_view path) const {
    return base_url() + encode_media_path(path);
}

}  // namespace quillet::shell
