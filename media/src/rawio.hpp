// The media layer's one file handle and its POSIX helpers, shared by the PCM readers, the WAV
// writer, the header parsers, the movie reader, the audio decoders and the tool runner. Every
// file call goes through sysio, which repeats a call cut short by a signal (EINTR) and lets tests
// make calls fail. Errors are std::error_code values from errno.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sysio/sysio.hpp>

namespace media::rawio {

inline std::error_code last_error() {
    return {errno, std::system_category()};
}

// Reads up to `len` bytes at `offset`, repeating short reads; fewer bytes only at the end of the file.
inline std::expected<std::size_t, std::error_code> read_at(int fd, uint64_t offset, void* buf, std::size_t len) {
    constexpr uint64_t max_off = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    std::size_t got = 0;
    auto* p = static_cast<unsigned char*>(buf);
    while (got < len) {
        if (offset > max_off - got) break;  // beyond any file: nothing to read
        const ssize_t n = sysio::pread(fd, p + got, len - got, static_cast<off_t>(offset + got));
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Writes all `len` bytes at the descriptor's position.
inline std::expected<void, std::error_code> write_all(int fd, const void* buf, std::size_t len) {
    const auto* p = static_cast<const unsigned char*>(buf);
    while (len > 0) {
        const ssize_t n = sysio::write(fd, p, len);
        if (n < 0) return std::unexpected(last_error());
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

// Writes all `len` bytes at `offset`, leaving the descriptor's position as it was.
inline std::expected<void, std::error_code> pwrite_all(int fd, const void* buf, std::size_t len, uint64_t offset) {
    const auto* p = static_cast<const unsigned char*>(buf);
    while (len > 0) {
        const ssize_t n = sysio::pwrite(fd, p, len, static_cast<off_t>(offset));
        if (n < 0) return std::unexpected(last_error());
        p += n;
        len -= static_cast<std::size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return {};
}

// Owns one file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        const int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset() {
        if (fd_ >= 0) sysio::close(fd_);
        fd_ = -1;
    }
    // Closes now, for a writer that must know the data reached the file.
    std::expected<void, std::error_code> close() {
        if (fd_ >= 0 && sysio::close(release()) != 0) return std::unexpected(last_error());
        return {};
    }
    std::expected<std::size_t, std::error_code> read_at(uint64_t offset, void* buf, std::size_t len) const {
        return rawio::read_at(fd_, offset, buf, len);
    }
    std::expected<void, std::error_code> write_all(const void* buf, std::size_t len) const {
        return rawio::write_all(fd_, buf, len);
    }

  private:
    int fd_ = -1;
};

// fd, opened with O_NONBLOCK, when it is a regular file, then in blocking mode; else the error
// (is_a_directory for a folder, invalid_argument for anything else).
inline std::expected<Fd, std::error_code> regular_only(Fd fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
    return fd;
}

// Opens a regular file for reading. The open itself does not wait (O_NONBLOCK), so a FIFO or a
// device under a media name is refused instead of blocking the caller for ever; reads on the
// regular file then block as usual.
inline std::expected<Fd, std::error_code> open_read(const std::filesystem::path& path) {
    Fd fd(sysio::open(path.c_str(), O_RDONLY | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(last_error());
    return regular_only(std::move(fd));
}

// A small file whole, as text (a /proc or /sys file, whose size stat does not tell): none when it
// cannot be opened or read, or holds more than max_bytes.
inline std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
    Fd fd(sysio::open(path.c_str(), O_RDONLY | O_NOCTTY));
    if (fd.get() < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = sysio::read(fd.get(), buf, sizeof buf);
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > max_bytes) return std::nullopt;
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// Creates a new regular file for writing (mode 0666 before the umask), never through what stands
// at the name: whatever is there (an earlier output, a leftover, a link, a FIFO) is unlinked first,
// the name and never what a link points at, and the file is then created exclusively. Something
// put at the name in between fails the open (file_exists) instead of receiving the bytes; a
// folder at the name is refused (is_a_directory).
inline std::expected<Fd, std::error_code> open_write(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    }
    Fd fd(sysio::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666));
    if (fd.get() < 0) return std::unexpected(last_error());
    return regular_only(std::move(fd));
}

inline std::expected<uint64_t, std::error_code> file_length(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
    return static_cast<uint64_t>(st.st_size);
}

// Reads exactly `len` bytes at `offset`; the end of the file is an error (io_error).
inline std::expected<void, std::error_code> read_exact_at(int fd, uint64_t offset, void* buf, std::size_t len) {
    auto got = read_at(fd, offset, buf, len);
    if (!got) return std::unexpected(got.error());
    if (*got != len) return std::unexpected(std::make_error_code(std::errc::io_error));
    return {};
}

// An open file with its length and its first 12 bytes (the RIFF or FORM header).
struct HeaderFile {
    Fd fd;
    uint64_t len = 0;
    unsigned char head[12] = {};
    bool head_ok = false;  // false when the file is shorter than 12 bytes or the read failed
};

// Opens the file and takes its length (failures are errors), then reads its first 12 bytes.
inline std::expected<HeaderFile, std::error_code> open_header_file(const std::filesystem::path& path) {
    auto fd = open_read(path);
    if (!fd) return std::unexpected(fd.error());
    auto len = file_length(fd->get());
    if (!len) return std::unexpected(len.error());
    HeaderFile f{std::move(*fd), *len};
    auto got = read_at(f.fd.get(), 0, f.head, sizeof f.head);
    f.head_ok = got && *got == sizeof f.head;
    return f;
}

// a + b, none on overflow.
inline std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

inline uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t le32(const unsigned char* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t le64(const unsigned char* p) {
    return uint64_t{le32(p)} | (uint64_t{le32(p + 4)} << 32);
}
inline uint16_t be16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void put_le16(unsigned char* p, uint16_t v) {
    p[0] = v & 0xFF;
    p[1] = v >> 8;
}
inline void put_le32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put_le64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace media::rawio
