// The loopback HTTP server through which the page's <video> and <audio> elements read local
// media: 127.0.0.1 on a random port, a random per-run token as the first path segment, GET and
// HEAD with byte ranges, the file streamed in chunks. Only files the lookup accepts (clip files
// of a project in the database) are served. Sizes and offsets are bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::shell {

// A byte range request resolved against a file size.
struct ByteRange {
    enum class Kind { Whole, Partial, Unsatisfiable };
    Kind kind = Kind::Whole;
    uint64_t first = 0;  // partial: first byte
    uint64_t last = 0;   // partial: last byte, inclusive
};

// Resolves a Range header value ("bytes=a-b", "bytes=a-", "bytes=-n") against the file size.
// No header, another unit, a malformed value or several ranges give the whole file (the server
// may ignore a Range it does not serve); a range starting at or past the end, or a zero-length
// suffix, is unsatisfiable (416).
ByteRange resolve_range(std::string_view header, uint64_t file_size);

// The local path named by a request path "/<token>/<percent-encoded absolute path>"; absent
// when the token differs, an escape is malformed or decodes to NUL, or a segment is empty,
// "." or "..".
std::optional<std::string> media_path_of(std::string_view request_path, std::string_view token);

// The percent-encoded form of an absolute path as the server expects it after the token
// (unreserved characters and "/" kept).
std::string encode_media_path(std::string_view path);

// The Content-Type for a media file's extension, by its lower-case form.
std::string media_mime_for_path(std::string_view path);

// Answers whether a path may be served; called on the server's thread.
using MediaLookup = std::function<bool(const std::string& path)>;

// What clients may hold. A page plays a handful of streams. A connection that has not yet sent a
// request carrying the token is pending: at most pending_connections of them are kept, and when
// a new connection finds no room (too many pending, or max_connections in all) the oldest pending
// one gives way; only when every slot holds a connection that showed the token is a new one
// closed at once. A request's header must be complete within header_timeout_s of its start (a
// client trickling a byte at a time cannot hold a slot); a connection without progress (a reader
// that stopped) is closed after the idle time; when accepting fails
// (descriptors used up) the server waits retry_ms and accepts again.
struct ServerLimits {
    unsigned max_connections = 64;
    unsigned idle_timeout_s = 30;
    unsigned retry_ms = 200;
    unsigned header_timeout_s = 10;
    unsigned pending_connections = 16;
};

class MediaServer {
  public:
    // Starts the server on its own thread; fails with the listening error.
    static std::expected<std::unique_ptr<MediaServer>, std::string> start(MediaLookup allowed,
                                                                          ServerLimits limits = {});
    ~MediaServer();  // stops the thread; open responses are dropped
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    uint16_t port() const;
    const std::string& token() const;
    // "http://127.0.0.1:<port>", the origin media comes from.
    std::string origin() const;
    // "http://127.0.0.1:<port>/<token>", to which the encoded path is appended.
    std::string base_url() const;
    // The URL of a local file.
    std::string url_for(std::string_view path) const;

    struct Impl;

  private:
    explicit MediaServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::shell
