#include "media_server.hpp"

#include "db_test_util.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

namespace quillet::shell {
namespace {

using Kind = ByteRange::Kind;

TEST(media_range, every_form_resolves_against_the_file_size) {
    struct Case {
        std::string header;
        uint64_t size;
        Kind kind;
        uint64_t first, last;
    };
    for (const auto& c : std::vector<Case>{
             {"", 100, Kind::Whole, 0, 0},
             {"bytes=0-9", 100, Kind::Partial, 0, 9},
             {"bytes=10-", 100, Kind::Partial, 10, 99},
             {"bytes=-5", 100, Kind::Partial, 95, 99},      // suffix
             {"bytes=-500", 100, Kind::Partial, 0, 99},     // suffix longer than the file
             {"bytes=90-200", 100, Kind::Partial, 90, 99},  // end clamped
             {"bytes=99-99", 100, Kind::Partial, 99, 99},
             {" bytes= 3 - 4 ", 100, Kind::Partial, 3, 4},
             {"bytes=100-", 100, Kind::Unsatisfiable, 0, 0},  // starts at the end
             {"bytes=500-600", 100, Kind::Unsatisfiable, 0, 0},
             {"bytes=-0", 100, Kind::Unsatisfiable, 0, 0},
             {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},  // empty file
             {"bytes=9-5", 100, Kind::Whole, 0, 0},       // malformed: ignored
             {"bytes=a-b", 100, Kind::Whole, 0, 0},
             {"bytes=+1-2", 100, Kind::Whole, 0, 0},
             {"bytes=0-1,5-6", 100, Kind::Whole, 0, 0},  // several ranges: whole file
             {"items=0-1", 100, Kind::Whole, 0, 0},
             {"bytes=99999999999999999999-", 100, Kind::Whole, 0, 0},  // too large to parse
         }) {
        const ByteRange r = resolve_range(c.header, c.size);
        EXPECT_EQ(r.kind, c.kind) << c.header;
        if (c.kind == Kind::Partial) {
            EXPECT_EQ(r.first, c.first) << c.header;
            EXPECT_EQ(r.last, c.last) << c.header;
        }
    }
}

TEST(media_path, token_and_plain_absolute_paths_only) {
    const std::string t = "0123456789abcdef0123456789abcdef";
    for (const auto& [request, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"/" + t + "/home/u/clip.mov", "/home/u/clip.mov"},
             {"/" + t + "/home/u/My%20Clip%C3%A9.MOV", "/home/u/My Clip\xC3\xA9.MOV"},
             {"/" + t + "/a/%25.wav", "/a/%.wav"},
             {"/" + t + "/a/../etc/passwd", std::nullopt},
             {"/" + t + "/a/%2e%2e/etc/passwd", std::nullopt},
             {"/" + t + "/a/%2E%2e/etc/passwd", std::nullopt},
             {"/" + t + "/a%2f..%2fetc/passwd", std::nullopt},
             {"/" + t + "/a/./b", std::nullopt},
             {"/" + t + "//etc/passwd", std::nullopt},
             {"/" + t + "/a/", std::nullopt},
             {"/" + t + "/a%00.wav", std::nullopt},
             {"/" + t + "/a%2", std::nullopt},
             {"/" + t + "/a%zz", std::nullopt},
             {"/" + t, std::nullopt},
             {"/" + t + "x/a", std::nullopt},
             {"/ffffffffffffffffffffffffffffffff/a.wav", std::nullopt},  // wrong token
             {"/a.wav", std::nullopt},
         }) {
        EXPECT_EQ(media_path_of(request, t), expected) << request;
    }
    const std::string odd = "/m\xC3\xBCn/a b#?%&+.mov";
    EXPECT_EQ(media_path_of("/" + t + encode_media_path(odd), t), odd);
}

TEST(media_path, mime_by_extension) {
    EXPECT_EQ(media_mime_for_path("/a/b.MP4"), "video/mp4");
    EXPECT_EQ(media_mime_for_path("/a/b.wav"), "audio/wav");
    EXPECT_EQ(media_mime_for_path("/a/b.mov"), "video/quicktime");
    EXPECT_EQ(media_mime_for_path("/a.b/c"), "application/octet-stream");
}

// A plain HTTP/1.1 exchange over a socket, so tests choose every byte of the request.
struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
    std::string body;
};

// A connected client socket that gives up reading after 20 s instead of hanging the test; -1
// when it cannot connect.
int connect_to(const std::string& address, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval guard{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string raw_exchange(const std::string& address, uint16_t port, const std::string& request) {
    const int fd = connect_to(address, port);
    if (fd < 0) return "";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

Response parse(const std::string& raw) {
    Response r;
    const size_t end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) return r;
    r.status = std::stoi(raw.substr(9, 3));
    size_t pos = raw.find("\r\n") + 2;
    while (pos < end) {
        const size_t eol = raw.find("\r\n", pos);
        const std::string line = raw.substr(pos, eol - pos);
        const size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        pos = eol + 2;
    }
    r.body = raw.substr(end + 4);
    return r;
}

class media_server_threaded : public testing::DbFixture {
  protected:
    void SetUp() override {
        DbFixture::SetUp();
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) % 251);
        clip = dir.path() / "media" / "Clip A.mp4";
        drift = dir.path() / "temp" / "c1.drift.wav";
        outside = dir.path() / "media" / "secret.wav";
        for (const auto& p : {clip, drift, outside}) {
            std::filesystem::create_directories(p.parent_path());
            std::ofstream(p, std::ios::binary) << content;
        }
        add_project();
        add_track("t1", "p1");
        exec(
            "INSERT INTO clip(id,track_id,file_path,display_name,kind,duration_s,sort_order,has_audio,"
            "drift_corrected,drift_audio_path) VALUES ('c1','t1',?1,'Clip A','video',3.0,0,1,1,?2)",
            clip.string(), drift.string());
        auto s = MediaServer::start(
            [this](const std::string& path) { return db::is_media_path(access(), path).value_or(false); });
        ASSERT_TRUE(s) << s.error();
        server = std::move(*s);
    }

    Response get(const std::string& target, const std::string& extra = "", const std::string& method = "GET",
                 std::optional<std::string> host = std::nullopt) {
        const std::string h = host.value_or(fmt::format("127.0.0.1:{}", server->port()));
        return parse(raw_exchange(
            "127.0.0.1", server->port(),
            fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n", method, target, h, extra)));
    }
    std::string target(const std::filesystem::path& p) { return "/" + server->token() + encode_media_path(p.string()); }

    std::string content = std::string(600 * 1024 + 17, '\0');  // several chunks, not a multiple
    std::filesystem::path clip, drift, outside;
    std::unique_ptr<MediaServer> server;
};

TEST_F(media_server_threaded, serves_clip_files_whole_and_in_ranges_of_every_form) {
    const auto whole = get(target(clip));
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == content);
    EXPECT_EQ(whole.header("content-type"), "video/mp4");
    EXPECT_EQ(whole.header("accept-ranges"), "bytes");
    EXPECT_EQ(whole.header("content-length"), std::to_string(content.size()));

    const uint64_t n = content.size();
    struct Case {
        std::string range;
        uint64_t first, last;
    };
    for (const auto& c : std::vector<Case>{{"bytes=0-99", 0, 99},
                                           {"bytes=300000-", 300000, n - 1},
                                           {"bytes=-1000", n - 1000, n - 1},
                                           {"bytes=262140-262150", 262140, 262150},  // across a chunk edge
                                           {fmt::format("bytes=5-{}", n + 50), 5, n - 1}}) {
        const auto r = get(target(clip), "Range: " + c.range + "\r\n");
        EXPECT_EQ(r.status, 206) << c.range;
        EXPECT_EQ(r.header("content-range"), fmt::format("bytes {}-{}/{}", c.first, c.last, n)) << c.range;
        EXPECT_TRUE(r.body == content.substr(c.first, c.last - c.first + 1)) << c.range;
    }
    const auto drift_audio = get(target(drift), "Range: bytes=1-2\r\n");
    EXPECT_EQ(drift_audio.status, 206);
    EXPECT_EQ(drift_audio.header("content-type"), "audio/wav");
    EXPECT_EQ(drift_audio.body, content.substr(1, 2));
}

TEST_F(media_server_threaded, unsatisfiable_range_is_416_and_head_sends_no_body) {
    const auto r = get(target(clip), fmt::format("Range: bytes={}-\r\n", content.size()));
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(r.header("content-range"), fmt::format("bytes */{}", content.size()));

    const auto head = get(target(clip), "", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(content.size()));
    EXPECT_TRUE(head.body.empty());
    const auto head_range = get(target(clip), "Range: bytes=10-19\r\n", "HEAD");
    EXPECT_EQ(head_range.status, 206);
    EXPECT_EQ(head_range.header("content-length"), "10");
    EXPECT_TRUE(head_range.body.empty());
    EXPECT_EQ(get(target(clip), "", "POST").status, 405);
}

TEST_F(media_server_threaded, refuses_wrong_token_wrong_host_paths_outside_the_database_and_dot_segments) {
    const std::string t = server->token();
    const std::string wrong_token = std::string(t.size(), t[0] == 'a' ? 'b' : 'a');
    const std::string enc = encode_media_path(clip.string());
    const std::string media_dir = encode_media_path(clip.parent_path().string());
    // Dot segments (plain or percent-encoded) that would reach a file outside the database, or
    // leave the token behind: libsoup resolves some before the handler sees the path (the
    // result is still checked against the database), the handler refuses the rest.
    for (const auto& bad : std::vector<std::string>{
             "/" + wrong_token + enc,
             enc,              // no token
             target(outside),  // a real file, not a clip
             "/" + t + "/etc/passwd",
             "/" + t + media_dir + "/x/../secret.wav",
             "/" + t + media_dir + "/x/%2e%2e/secret.wav",
             "/" + t + media_dir + "/x/%2E%2e/secret.wav",
             "/" + t + media_dir + "/x%2f..%2fsecret.wav",
             "/" + t + "/../" + t + encode_media_path(outside.string()),
             "/" + t + "/..%2f..%2fetc%2fpasswd",
             "/" + t + "/%2e%2e/%2e%2e/etc/passwd",
             "/" + t + "/./etc/passwd",
         }) {
        const auto r = get(bad);
        EXPECT_TRUE(r.status == 403 || r.status == 400) << bad << " gave " << r.status;
        EXPECT_TRUE(r.body.find(content.substr(0, 64)) == std::string::npos) << bad;
    }
    for (const std::string& host :
         std::vector<std::string>{"localhost", fmt::format("localhost:{}", server->port()),
                                  fmt::format("evil.example:{}", server->port()), "127.0.0.1"}) {
        EXPECT_EQ(get(target(clip), "", "GET", host).status, 403) << host;
    }
    // A clip whose file is gone: not found.
    std::filesystem::remove(clip);
    EXPECT_EQ(get(target(clip)).status, 404);
}

TEST_F(media_server_threaded, listens_on_loopback_only) {
    EXPECT_EQ(server->origin(), fmt::format("http://127.0.0.1:{}", server->port()));
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    int tried = 0;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        if (std::string(text).starts_with("127.")) continue;
        ++tried;
        EXPECT_EQ(raw_exchange(text, server->port(), "GET / HTTP/1.0\r\n\r\n"), "") << text;
    }
    ::freeifaddrs(list);
    if (tried == 0) GTEST_SKIP() << "no address besides loopback to try";
}

}  // namespace
}  // namespace quillet::shell

namespace quillet::shell {
namespace {

int connect_loopback(uint16_t port) {
    return connect_to("127.0.0.1", port);
}

std::string bad_token_request(const MediaServer& server) {
    return fmt::format("GET /{}/x HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", server.token(),
                       server.port());
}

// Whether the server closed the connection (end of file) rather than the guard running out.
bool closed_by_server(int fd) {
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
}

// Beyond the cap the oldest connection that never showed the token gives way to the new one; an
// idle one and one whose headers stopped half way are closed after the idle time; the server
// answers again afterwards.
TEST(media_server_limits, threaded_caps_connections_and_closes_idle_ones) {
    auto started = MediaServer::start([](const std::string&) { return false; },
                                      ServerLimits{.max_connections = 2, .idle_timeout_s = 1, .retry_ms = 50});
    ASSERT_TRUE(started) << started.error();
    const auto& server = *started;
    const int idle = connect_loopback(server->port());
    const int half = connect_loopback(server->port());
    ASSERT_GE(idle, 0);
    ASSERT_GE(half, 0);
    const std::string partial = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ::send(half, partial.data(), partial.size(), MSG_NOSIGNAL);
    const int third = connect_loopback(server->port());
    ASSERT_GE(third, 0);
    EXPECT_TRUE(closed_by_server(idle));  // the oldest, over the cap
    EXPECT_TRUE(closed_by_server(half));
    EXPECT_TRUE(closed_by_server(third));
    for (int fd : {idle, half, third}) ::close(fd);
    const std::string answer = raw_exchange("127.0.0.1", server->port(), bad_token_request(*server));
    EXPECT_EQ(parse(answer).status, 403) << answer;
}

// Asks for a file the server serves and reads only the start of the answer: the server is left
// writing the rest, which holds its connection. True once the answer's status line is in.
bool start_download(int fd, const MediaServer& server, const std::string& path) {
    const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n",
                                            "/" + server.token() + encode_media_path(path), server.port());
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    char buf[12];
    return ::recv(fd, buf, sizeof buf, MSG_WAITALL) == sizeof buf && std::string_view(buf, 12) == "HTTP/1.1 200";
}

// A local process that opens many connections and sends their headers a line at a time, never
// finishing, cannot keep the page out: every new connection takes the place of the oldest one
// that never showed the token.
TEST(media_server_limits, threaded_a_slow_header_flood_leaves_room_for_the_page) {
    const ServerLimits limits{
        .max_connections = 8, .idle_timeout_s = 30, .header_timeout_s = 30, .pending_connections = 4};
    auto started = MediaServer::start([](const std::string&) { return false; }, limits);
    ASSERT_TRUE(started) << started.error();
    const auto& server = *started;
    std::vector<int> flood;
    for (int i = 0; i < 20; ++i) {
        const int fd = connect_loopback(server->port());
        ASSERT_GE(fd, 0);
        const std::string line = "GET /x HTTP/1.1\r\n";
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        flood.push_back(fd);
    }
    for (int i = 0; i < 3; ++i) {
        const std::string answer = raw_exchange("127.0.0.1", server->port(), bad_token_request(*server));
        EXPECT_EQ(parse(answer).status, 403) << i << ": " << answer;
    }
    for (int fd : flood) ::close(fd);
}

// Connections that showed the token are never closed to make room: with every slot held by a
// download of the page, a new connection is closed at once and the downloads go on.
TEST(media_server_limits, threaded_slots_held_by_the_page_are_kept) {
    testing::TempDir dir;
    const std::string clip = (dir.path() / "clip.wav").string();
    std::ofstream(clip).put('R');
    std::filesystem::resize_file(clip, 64 << 20);  // far more than the sockets hold
    const ServerLimits limits{
        .max_connections = 2, .idle_timeout_s = 30, .header_timeout_s = 30, .pending_connections = 2};
    auto started = MediaServer::start([&](const std::string& path) { return path == clip; }, limits);
    ASSERT_TRUE(started) << started.error();
    const auto& server = *started;
    const int a = connect_loopback(server->port());
    const int b = connect_loopback(server->port());
    ASSERT_TRUE(start_download(a, *server, clip));
    ASSERT_TRUE(start_download(b, *server, clip));
    const int c = connect_loopback(server->port());
    EXPECT_TRUE(closed_by_server(c));
    char buf[65536];
    for (int fd : {a, b}) EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    for (int fd : {a, b, c}) ::close(fd);
}

// The header has a time limit of its own, not one per read: a client sending it a few bytes at a
// time, well within the idle time of each read, is cut off once the header time has passed.
TEST(media_server_limits, threaded_a_header_trickled_byte_by_byte_is_cut_off) {
    const ServerLimits limits{.idle_timeout_s = 30, .header_timeout_s = 1};
    auto started = MediaServer::start([](const std::string&) { return false; }, limits);
    ASSERT_TRUE(started) << started.error();
    const int fd = connect_loopback((*started)->port());
    ASSERT_GE(fd, 0);
    const std::string line = "GET /x HTTP/1.1\r\n";
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    bool closed = false;
    // One more header byte whenever the server has said nothing for 200 ms: about 100 in all
    // before the guard gives up (the idle time alone would never close it).
    for (int i = 0; i < 100 && !closed; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            char c;
            closed = ::recv(fd, &c, 1, 0) <= 0;
        } else {
            ::send(fd, "X", 1, MSG_NOSIGNAL);
        }
    }
    EXPECT_TRUE(closed);
    ::close(fd);
}

// Tells the test when the server logged a failed accept.
class AcceptFailures final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Only a server that never fails its accept misses the limit, however busy the machine.
    bool wait() {
        std::unique_lock lock(seen_mutex_);
        return seen_cv_.wait_for(lock, std::chrono::seconds(120), [this] { return seen_; });
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (std::string_view(msg.payload.data(), msg.payload.size()).find("accept failed") == std::string_view::npos)
            return;
        std::lock_guard lock(seen_mutex_);
        seen_ = true;
        seen_cv_.notify_all();
    }
    void flush_() override {}

  private:
    std::mutex seen_mutex_;
    std::condition_variable seen_cv_;
    bool seen_ = false;
};

// Every descriptor is taken when a client connects, so accepting it fails; once descriptors are
// free again the server accepts it and answers. Runs in a child process, whose limit is lowered.
TEST(media_server_limits, threaded_recovers_after_descriptors_ran_out) {
#ifdef QUILLET_UBSAN
    // UBSan's type check probes memory through a pipe, which cannot be made while the
    // descriptors are used up: it would report every virtual call there as invalid.
    GTEST_SKIP() << "not under the undefined-behaviour sanitizer";
#endif
    const ServerLimits limits{.max_connections = 1000, .idle_timeout_s = 30, .retry_ms = 50};
    const rlimit low{64, 64};
    EXPECT_EXIT(
        {
            auto failures = std::make_shared<AcceptFailures>();
            spdlog::set_default_logger(std::make_shared<spdlog::logger>("media-server-test", failures));
            if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(2);
            auto started = MediaServer::start([](const std::string&) { return false; }, limits);
            if (!started) std::_Exit(3);
            const auto& server = *started;
            std::vector<int> filler;
            for (int p[2]; ::pipe(p) == 0;) filler.insert(filler.end(), {p[0], p[1]});
            for (int fd; (fd = ::dup(filler.front())) >= 0;) filler.push_back(fd);
            ::close(filler.back());  // one descriptor free: the client's, none left for the server
            filler.pop_back();
            const int client = connect_loopback(server->port());
            if (client < 0) std::_Exit(4);
            const std::string request = bad_token_request(*server);
            ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
            if (!failures->wait()) std::_Exit(5);
            for (int fd : filler) ::close(fd);
            std::string answer;
            char buf[4096];
            for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
            std::fprintf(stderr, "answer: %s\n", answer.substr(0, 12).c_str());
            std::_Exit(parse(answer).status == 403 ? 0 : 6);
        },
        ::testing::ExitedWithCode(0), "answer: HTTP/1.1 403");
}

}  // namespace
}  // namespace quillet::shell
